// The UIDs of the TCG Core, Opal SSC and Enterprise SSC objects and methods the Opal layer
// names, by index, as the 8 bytes in stream order.
#pragma once

#include <array>
#include <cstdint>

using OpalUid = std::array<uint8_t, 8>;

// Indexes for opal_object_uid. Use the names, since the numbering has a gap: 15 to 17 have no
// enumerator, yet kObjectUidCount still counts them.
enum OpalObject : uint32_t {
    kUidSmuid = 0,
    kUidThisSp = 1,
    kUidAdminSp = 2,
    kUidLockingSp = 3,
    kUidLockingSpEnterprise = 4,
    kUidAnybody = 5,
    kUidSid = 6,
    kUidAdmin1 = 7,
    kUidUser1 = 8,
    kUidUser2 = 9,
    kUidPsid = 10,
    kUidBandMaster0 = 11,
    kUidEraseMaster = 12,
    kUidLockingGlobalRange = 13,
    kUidLockingRange1 = 14,
    kUidAceLockingRange1SetRdLocked = 18,
    kUidAceLockingRange1SetWrLocked = 19,
    kUidAceGlobalRangeSetRdLocked = 20,
    kUidAceGlobalRangeSetWrLocked = 21,
    kUidAceMbrControlSetDoneToDor = 22,
    kUidMbrControl = 23,
    kUidMbr = 24,
    kUidAuthorityTable = 25,
    kUidCPinTable = 26,
    kUidLockingInfo = 27,
    kUidLockingInfoTableEnterprise = 28,
    kUidCPinMsid = 29,
    kUidCPinSid = 30,
    kUidCPinAdmin1 = 31,
    kUidHalfAuthorityObjectRef = 32,
    kUidHalfBooleanAce = 33,
    kUidHexFf = 34,
    // One past the highest index (34, kUidHexFf), so it has to move with an entry added at the
    // end.
    kObjectUidCount = 35,
};

// Method indexes start again at 0, and both lookups take a plain uint32_t, so the compiler accepts
// a value of the wrong enum: kMethodGet and kUidBandMaster0 are both 11.
enum OpalMethod : uint32_t {
    kMethodProperties = 0,
    kMethodStartSession = 1,
    kMethodRevert = 2,
    kMethodActivate = 3,
    kMethodEGet = 4,
    kMethodESet = 5,
    kMethodNext = 6,
    kMethodEAuthenticate = 7,
    kMethodGetAcl = 8,
    kMethodGenKey = 9,
    kMethodRevertSp = 10,
    kMethodGet = 11,
    kMethodSet = 12,
    kMethodAuthenticate = 13,
    kMethodRandom = 14,
    kMethodErase = 15,
    kMethodUidCount = 16,
};

// The index has to be below kObjectUidCount, and below kMethodUidCount for opal_method_uid.
const OpalUid& opal_object_uid(uint32_t index);
const OpalUid& opal_method_uid(uint32_t index);
