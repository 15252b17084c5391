// Device control codes and the storage, disk and volume records they carry.
#pragma once

#include <windows.h>

// Builds device control codes and lays out the records that travel through DeviceIoControl's input
// and output buffers. Each code packs device type, access, function and method into one DWORD.
// Many records are variable-length: a fixed head is followed by data found through a byte offset
// or a trailing one-element array, so callers allocate more than sizeof. The assertions at the end
// pin codes, sizes and offsets, because both sides of a call must agree on every byte.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((DWORD)(DeviceType) << 16) | ((DWORD)(Access) << 14) | ((DWORD)(Function) << 2) | (DWORD)(Method))

typedef DWORD DEVICE_TYPE;
inline constexpr DEVICE_TYPE FILE_DEVICE_CONTROLLER = 0x00000004;
inline constexpr DEVICE_TYPE FILE_DEVICE_DISK = 0x00000007;
inline constexpr DEVICE_TYPE FILE_DEVICE_FILE_SYSTEM = 0x00000009;
inline constexpr DEVICE_TYPE FILE_DEVICE_MASS_STORAGE = 0x0000002D;

// The method fills the low two bits of a code and sets how the buffers reach the driver. The codes
// below all use METHOD_BUFFERED, so one system buffer serves both input and output.
inline constexpr DWORD METHOD_BUFFERED = 0;
inline constexpr DWORD METHOD_IN_DIRECT = 1;
inline constexpr DWORD METHOD_OUT_DIRECT = 2;
inline constexpr DWORD METHOD_NEITHER = 3;
inline constexpr DWORD FILE_ANY_ACCESS = 0;
inline constexpr DWORD FILE_SPECIAL_ACCESS = 0;
// Access fills bits 14 and 15 and states the rights the handle must have been opened with. Read
// and write together give 3, which adds 0xC000 to a code.
inline constexpr DWORD FILE_READ_ACCESS = 1;
inline constexpr DWORD FILE_WRITE_ACCESS = 2;

inline constexpr DWORD IOCTL_STORAGE_BASE = FILE_DEVICE_MASS_STORAGE;
inline constexpr DWORD IOCTL_DISK_BASE = FILE_DEVICE_DISK;
inline constexpr DWORD IOCTL_VOLUME_BASE = 0x00000056;

inline constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Worked through: 0x2D << 16 is 0x2D0000, write access 2 << 14 is 0x8000, and 0x503 << 2 is
// 0x140C. Together they make 0x2D940C.
inline constexpr DWORD IOCTL_STORAGE_SET_PROPERTY = CTL_CODE(IOCTL_STORAGE_BASE, 0x0503, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr DWORD IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES =
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0501, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = CTL_CODE(IOCTL_STORAGE_BASE, 0x0420, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_STORAGE_READ_CAPACITY = CTL_CODE(IOCTL_STORAGE_BASE, 0x0450, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = CTL_CODE(IOCTL_DISK_BASE, 0x0017, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr DWORD IOCTL_DISK_SET_DISK_ATTRIBUTES =
    CTL_CODE(IOCTL_DISK_BASE, 0x003d, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
inline constexpr DWORD IOCTL_DISK_DELETE_DRIVE_LAYOUT =
    CTL_CODE(IOCTL_DISK_BASE, 0x0040, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
inline constexpr DWORD IOCTL_DISK_GET_CACHE_INFORMATION = CTL_CODE(IOCTL_DISK_BASE, 0x0035, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr DWORD IOCTL_DISK_SET_CACHE_INFORMATION =
    CTL_CODE(IOCTL_DISK_BASE, 0x0036, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
// Function 0, buffered and with no required access, leaves just the device type, so the code is
// 0x560000.
inline constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = CTL_CODE(IOCTL_VOLUME_BASE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD FSCTL_LOCK_VOLUME = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD FSCTL_UNLOCK_VOLUME = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD FSCTL_DISMOUNT_VOLUME = CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS);

DEFINE_GUID(GUID_DEVINTERFACE_DISK, 0x53f56307L, 0xb6bf, 0x11d0, 0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b);
DEFINE_GUID(GUID_DEVINTERFACE_STORAGEPORT, 0x2accfe60L, 0xc130, 0x11d2, 0xb0, 0x82, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b);

// --- property queries ------------------------------------------------------------------
enum STORAGE_PROPERTY_ID {
    StorageDeviceProperty = 0,
    StorageAdapterProperty = 1,
    StorageDeviceIdProperty = 2,
    StorageDeviceUniqueIdProperty = 3,
    StorageDeviceWriteCacheProperty = 4,
    StorageMiniportProperty = 5,
    StorageAccessAlignmentProperty = 6,
    StorageDeviceSeekPenaltyProperty = 7,
    StorageDeviceTrimProperty = 8,
    // The numbering jumps from 8 to 49, so property ids are not dense. The two protocol-specific
    // ids make the query carry a STORAGE_PROTOCOL_SPECIFIC_DATA in its additional parameters.
    StorageAdapterProtocolSpecificProperty = 49,
    StorageDeviceProtocolSpecificProperty = 50,
};
typedef STORAGE_PROPERTY_ID* PSTORAGE_PROPERTY_ID;

enum STORAGE_QUERY_TYPE {
    PropertyStandardQuery = 0,
    // Asks whether the property is supported without fetching its descriptor; the answer is the
    // success or failure of the call.
    PropertyExistsQuery = 1,
    PropertyMaskQuery = 2,
    PropertyQueryMaxDefined = 3,
};

enum STORAGE_SET_TYPE {
    PropertyStandardSet = 0,
    PropertyExistsSet = 1,
    PropertySetMaxDefined = 2,
};

struct STORAGE_PROPERTY_QUERY {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    // Start of variable-length input at byte 8. Size a larger query from this offset, not from
    // sizeof, which is 12 because of tail padding: a 40-byte protocol request needs 48 bytes.
    BYTE AdditionalParameters[1];
};
typedef STORAGE_PROPERTY_QUERY* PSTORAGE_PROPERTY_QUERY;

struct STORAGE_PROPERTY_SET {
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_SET_TYPE SetType;
    BYTE AdditionalParameters[1];
};
typedef STORAGE_PROPERTY_SET* PSTORAGE_PROPERTY_SET;

// Common start of the returned descriptors. Query with this 8-byte record first, read Size, then
// allocate that many bytes and query again for the full data.
struct STORAGE_DESCRIPTOR_HEADER {
    DWORD Version;
    DWORD Size;
};

enum STORAGE_BUS_TYPE {
    BusTypeUnknown = 0x00,
    BusTypeScsi = 0x1,
    BusTypeAtapi = 0x2,
    BusTypeAta = 0x3,
    BusType1394 = 0x4,
    BusTypeSsa = 0x5,
    BusTypeFibre = 0x6,
    BusTypeUsb = 0x7,
    BusTypeRAID = 0x8,
    BusTypeiScsi = 0x9,
    BusTypeSas = 0xA,
    BusTypeSata = 0xB,
    BusTypeSd = 0xC,
    BusTypeMmc = 0xD,
    BusTypeVirtual = 0xE,
    BusTypeFileBackedVirtual = 0xF,
    BusTypeSpaces = 0x10,
    BusTypeNvme = 0x11,
    BusTypeSCM = 0x12,
    BusTypeUfs = 0x13,
};

// Fixed head followed by raw bytes that hold the identification strings. The strings are reached
// through the offset fields, not through RawDeviceProperties directly.
struct STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    // Byte offset from the start of the descriptor to a null-terminated ASCII string. Zero means
    // the device supplied none, so check for it first; otherwise the Version bytes would be read
    // as text.
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    // Follows the same offset rule as the vendor id. Check that it lies within the returned bytes
    // before reading the string.
    DWORD SerialNumberOffset;
    STORAGE_BUS_TYPE BusType;
    DWORD RawPropertiesLength;
    BYTE RawDeviceProperties[1];
};
typedef STORAGE_DEVICE_DESCRIPTOR* PSTORAGE_DEVICE_DESCRIPTOR;

enum STORAGE_IDENTIFIER_CODE_SET {
    StorageIdCodeSetReserved = 0,
    StorageIdCodeSetBinary = 1,
    StorageIdCodeSetAscii = 2,
    StorageIdCodeSetUtf8 = 3,
};

enum STORAGE_IDENTIFIER_TYPE {
    StorageIdTypeVendorSpecific = 0,
    StorageIdTypeVendorId = 1,
    StorageIdTypeEUI64 = 2,
    StorageIdTypeFCPHName = 3,
    StorageIdTypePortRelative = 4,
    StorageIdTypeTargetPortGroup = 5,
    StorageIdTypeLogicalUnitGroup = 6,
    StorageIdTypeMD5LogicalUnitIdentifier = 7,
    StorageIdTypeScsiNameString = 8,
};

enum STORAGE_ASSOCIATION_TYPE {
    StorageIdAssocDevice = 0,
    StorageIdAssocPort = 1,
    StorageIdAssocTarget = 2,
};

// One entry in a packed chain. CodeSet says how to read the Identifier bytes, Type says what kind
// of name they form, and Association says whether it names the device, the port or the target.
struct STORAGE_IDENTIFIER {
    STORAGE_IDENTIFIER_CODE_SET CodeSet;
    STORAGE_IDENTIFIER_TYPE Type;
    WORD IdentifierSize;
    // Distance in bytes from the start of this entry to the start of the next. Step with it rather
    // than with sizeof, since IdentifierSize varies between entries.
    WORD NextOffset;
    STORAGE_ASSOCIATION_TYPE Association;
    BYTE Identifier[1];
};
typedef STORAGE_IDENTIFIER* PSTORAGE_IDENTIFIER;

struct STORAGE_DEVICE_ID_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    // Bounds the walk over the chain that starts at Identifiers, byte 12; stop after this many
    // entries.
    DWORD NumberOfIdentifiers;
    BYTE Identifiers[1];
};
typedef STORAGE_DEVICE_ID_DESCRIPTOR* PSTORAGE_DEVICE_ID_DESCRIPTOR;

enum STORAGE_PROTOCOL_TYPE {
    ProtocolTypeUnknown = 0x00,
    ProtocolTypeScsi = 0x01,
    ProtocolTypeAta = 0x02,
    ProtocolTypeNvme = 0x03,
    ProtocolTypeSd = 0x04,
    ProtocolTypeUfs = 0x05,
    ProtocolTypeProprietary = 0x7E,
    ProtocolTypeMaxReserved = 0x7F,
};

enum STORAGE_PROTOCOL_NVME_DATA_TYPE {
    NVMeDataTypeUnknown = 0,
    NVMeDataTypeIdentify = 1,
    NVMeDataTypeLogPage = 2,
    NVMeDataTypeFeature = 3,
};

// Used in both directions: it describes the request inside a property query and comes back inside
// STORAGE_PROTOCOL_DATA_DESCRIPTOR with the location of the payload.
struct STORAGE_PROTOCOL_SPECIFIC_DATA {
    STORAGE_PROTOCOL_TYPE ProtocolType;
    // Read according to ProtocolType. For ProtocolTypeNvme it takes a
    // STORAGE_PROTOCOL_NVME_DATA_TYPE value, which in turn decides what the request values mean.
    DWORD DataType;
    DWORD ProtocolDataRequestValue;
    DWORD ProtocolDataRequestSubValue;
    // Counted from the start of this structure, not of the descriptor around it. With an offset of
    // 40 the payload begins at byte 8 + 40 = 48 of the output buffer.
    DWORD ProtocolDataOffset;
    DWORD ProtocolDataLength;
    DWORD FixedProtocolReturnData;
    DWORD ProtocolDataRequestSubValue2;
    DWORD ProtocolDataRequestSubValue3;
    DWORD ProtocolDataRequestSubValue4;
};
typedef STORAGE_PROTOCOL_SPECIFIC_DATA* PSTORAGE_PROTOCOL_SPECIFIC_DATA;

// The set-side layout, longer than the query-side one: eleven fields and five reserved DWORDs make
// 64 bytes. The first seven fields keep their positions, so the payload offset is again at byte
// 16.
struct STORAGE_PROTOCOL_SPECIFIC_DATA_EXT {
    STORAGE_PROTOCOL_TYPE ProtocolType;
    DWORD DataType;
    DWORD ProtocolDataValue;
    DWORD ProtocolDataSubValue;
    DWORD ProtocolDataOffset;
    DWORD ProtocolDataLength;
    DWORD FixedProtocolReturnData;
    DWORD ProtocolDataSubValue2;
    DWORD ProtocolDataSubValue3;
    DWORD ProtocolDataSubValue4;
    DWORD ProtocolDataSubValue5;
    DWORD Reserved[5];
};
typedef STORAGE_PROTOCOL_SPECIFIC_DATA_EXT* PSTORAGE_PROTOCOL_SPECIFIC_DATA_EXT;

struct STORAGE_PROTOCOL_DATA_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecificData;
};
typedef STORAGE_PROTOCOL_DATA_DESCRIPTOR* PSTORAGE_PROTOCOL_DATA_DESCRIPTOR;

struct STORAGE_PROTOCOL_DATA_DESCRIPTOR_EXT {
    DWORD Version;
    DWORD Size;
    STORAGE_PROTOCOL_SPECIFIC_DATA_EXT ProtocolSpecificData;
};

// --- device numbers, capacity, length ----------------------------------------------------
struct STORAGE_DEVICE_NUMBER {
    DEVICE_TYPE DeviceType;
    DWORD DeviceNumber;
    // Partitions count from 1, and 0 stands for the whole disk. DeviceNumber is unique only within
    // one DeviceType, so compare both when matching a volume to a disk.
    DWORD PartitionNumber;
};
typedef STORAGE_DEVICE_NUMBER* PSTORAGE_DEVICE_NUMBER;

struct STORAGE_READ_CAPACITY {
    DWORD Version;
    DWORD Size;
    DWORD BlockLength;
    // A count of blocks, not bytes. With a BlockLength of 512, a value of 2048 means 1048576
    // bytes, which is what DiskLength holds.
    LARGE_INTEGER NumberOfBlocks;
    LARGE_INTEGER DiskLength;
};
typedef STORAGE_READ_CAPACITY* PSTORAGE_READ_CAPACITY;

struct GET_LENGTH_INFORMATION {
    // The length is in bytes.
    LARGE_INTEGER Length;
};
typedef GET_LENGTH_INFORMATION* PGET_LENGTH_INFORMATION;

// --- disk attributes and cache --------------------------------------------------------
inline constexpr DWORDLONG DISK_ATTRIBUTE_OFFLINE = 0x0000000000000001ull;
inline constexpr DWORDLONG DISK_ATTRIBUTE_READ_ONLY = 0x0000000000000002ull;

// Attributes carries the new values and AttributesMask selects which of them to apply. To clear
// read-only, pass Attributes 0 with the mask DISK_ATTRIBUTE_READ_ONLY; a bit outside the mask
// keeps its state.
struct SET_DISK_ATTRIBUTES {
    DWORD Version;
    // TRUE keeps the setting across restarts; FALSE limits it to the current session.
    BOOLEAN Persist;
    BYTE Reserved1[3];
    DWORDLONG Attributes;
    DWORDLONG AttributesMask;
    DWORD Reserved2[4];
};
typedef SET_DISK_ATTRIBUTES* PSET_DISK_ATTRIBUTES;

enum DISK_CACHE_RETENTION_PRIORITY {
    EqualPriority = 0,
    KeepPrefetchedData = 1,
    KeepReadData = 2,
};

// Read the current record with the get code, change the wanted fields and send it back with the
// set code. A record built from zeros would also switch off the read cache.
struct DISK_CACHE_INFORMATION {
    BOOLEAN ParametersSavable;
    BOOLEAN ReadCacheEnabled;
    BOOLEAN WriteCacheEnabled;
    DISK_CACHE_RETENTION_PRIORITY ReadRetentionPriority;
    DISK_CACHE_RETENTION_PRIORITY WriteRetentionPriority;
    WORD DisablePrefetchTransferLength;
    // Selects the valid union member: ScalarPrefetch when TRUE, BlockPrefetch when FALSE.
    BOOLEAN PrefetchScalar;
    union {
        struct {
            WORD Minimum;
            WORD Maximum;
            WORD MaximumBlocks;
        } ScalarPrefetch;
        struct {
            WORD Minimum;
            WORD Maximum;
        } BlockPrefetch;
    };
};
typedef DISK_CACHE_INFORMATION* PDISK_CACHE_INFORMATION;

// --- dataset management ---------------------------------------------------------------
typedef DWORD DEVICE_DATA_MANAGEMENT_SET_ACTION;
inline constexpr DEVICE_DATA_MANAGEMENT_SET_ACTION DeviceDsmAction_None = 0;
inline constexpr DEVICE_DATA_MANAGEMENT_SET_ACTION DeviceDsmAction_Trim = 1;
// Applies the action to the whole device, so no ranges are supplied and the range offset and
// length stay 0.
inline constexpr DWORD DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE = 0x00000001;
inline constexpr DWORD DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED = 0x80000000;

// Head of one contiguous buffer: this record, an optional parameter block, then the ranges. Size
// covers just the head, 28 bytes, not the blocks that follow.
struct DEVICE_MANAGE_DATA_SET_ATTRIBUTES {
    DWORD Size;
    DEVICE_DATA_MANAGEMENT_SET_ACTION Action;
    DWORD Flags;
    DWORD ParameterBlockOffset;
    DWORD ParameterBlockLength;
    // Byte offset from the start of this record. Ranges hold 64-bit values, so with no parameter
    // block the 28-byte head is rounded up and they start at 32.
    DWORD DataSetRangesOffset;
    // A length in bytes, not a count of ranges.
    DWORD DataSetRangesLength;
};
typedef DEVICE_MANAGE_DATA_SET_ATTRIBUTES* PDEVICE_MANAGE_DATA_SET_ATTRIBUTES;
typedef DEVICE_MANAGE_DATA_SET_ATTRIBUTES DEVICE_DSM_INPUT;

struct DEVICE_MANAGE_DATA_SET_ATTRIBUTES_OUTPUT {
    DWORD Size;
    DEVICE_DATA_MANAGEMENT_SET_ACTION Action;
    DWORD Flags;
    // Result of the action itself, separate from the success of the DeviceIoControl call that
    // delivered it.
    DWORD OperationStatus;
    DWORD ExtendedError;
    DWORD TargetDetailedError;
    DWORD ReservedStatus;
    DWORD OutputBlockOffset;
    DWORD OutputBlockLength;
};

// --- volumes --------------------------------------------------------------------------
struct DISK_EXTENT {
    DWORD DiskNumber;
    // Byte position on the disk, not a sector number; ExtentLength is in bytes too.
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER ExtentLength;
};
typedef DISK_EXTENT* PDISK_EXTENT;

struct VOLUME_DISK_EXTENTS {
    // A volume can span several disks, so this may exceed the one element declared below. A buffer
    // for n extents needs 8 + n * 24 bytes, which is 80 for three. ERROR_MORE_DATA signals that
    // the buffer was too small for them all.
    DWORD NumberOfDiskExtents;
    DISK_EXTENT Extents[1];
};
typedef VOLUME_DISK_EXTENTS* PVOLUME_DISK_EXTENTS;

// Checks the CTL_CODE results against literal values, so a slip in a function number, access or
// device type stops the build instead of sending a different request to a device.
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == 0x2D1400 && IOCTL_STORAGE_SET_PROPERTY == 0x2D940C &&
              IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES == 0x2D9404 && IOCTL_STORAGE_GET_DEVICE_NUMBER == 0x2D1080 &&
              IOCTL_STORAGE_READ_CAPACITY == 0x2D5140 && IOCTL_DISK_GET_LENGTH_INFO == 0x7405C &&
              IOCTL_DISK_SET_DISK_ATTRIBUTES == 0x7C0F4 && IOCTL_DISK_DELETE_DRIVE_LAYOUT == 0x7C100 &&
              IOCTL_DISK_SET_CACHE_INFORMATION == 0x7C0D8 && IOCTL_DISK_GET_CACHE_INFORMATION == 0x740D4 &&
              IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS == 0x560000 && FSCTL_LOCK_VOLUME == 0x90018 &&
              FSCTL_UNLOCK_VOLUME == 0x9001C && FSCTL_DISMOUNT_VOLUME == 0x90020);
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12 && offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) == 8);
static_assert(sizeof(STORAGE_PROPERTY_SET) == 12 && offsetof(STORAGE_PROPERTY_SET, AdditionalParameters) == 8);
// Eight bytes of header and four single-byte fields reach 12, and four offsets reach 28. The raw
// bytes start at 36, so sizeof is 40 after tail padding.
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40 && offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceType) == 8 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == 12 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) == 24 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28 &&
              offsetof(STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength) == 32);
// The 17 bytes used are padded to 20, so the identifier data begins at 16, inside sizeof.
static_assert(sizeof(STORAGE_IDENTIFIER) == 20 && offsetof(STORAGE_IDENTIFIER, IdentifierSize) == 8 &&
              offsetof(STORAGE_IDENTIFIER, NextOffset) == 10 && offsetof(STORAGE_IDENTIFIER, Association) == 12 &&
              offsetof(STORAGE_IDENTIFIER, Identifier) == 16);
static_assert(sizeof(STORAGE_DEVICE_ID_DESCRIPTOR) == 16 && offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) == 12);
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == 40 &&
              offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataOffset) == 16 &&
              offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, FixedProtocolReturnData) == 24);
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT) == 64);
static_assert(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) == 48 &&
              offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData) == 8);
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
// Three DWORDs end at 12, and the 64-bit counts need 8-byte alignment, which leaves a gap of four
// bytes before 16.
static_assert(sizeof(STORAGE_READ_CAPACITY) == 32 && offsetof(STORAGE_READ_CAPACITY, BlockLength) == 8 &&
              offsetof(STORAGE_READ_CAPACITY, NumberOfBlocks) == 16 && offsetof(STORAGE_READ_CAPACITY, DiskLength) == 24);
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);
static_assert(sizeof(SET_DISK_ATTRIBUTES) == 40 && offsetof(SET_DISK_ATTRIBUTES, Persist) == 4 &&
              offsetof(SET_DISK_ATTRIBUTES, Attributes) == 8 && offsetof(SET_DISK_ATTRIBUTES, AttributesMask) == 16);
// Three flag bytes are padded to 4 before the first priority. PrefetchScalar ends at 15, the union
// starts at 16, and its larger six-byte member ends at 22, rounded up to 24.
static_assert(sizeof(DISK_CACHE_INFORMATION) == 24 && offsetof(DISK_CACHE_INFORMATION, ReadRetentionPriority) == 4 &&
              offsetof(DISK_CACHE_INFORMATION, WriteRetentionPriority) == 8 &&
              offsetof(DISK_CACHE_INFORMATION, DisablePrefetchTransferLength) == 12 &&
              offsetof(DISK_CACHE_INFORMATION, PrefetchScalar) == 14 &&
              offsetof(DISK_CACHE_INFORMATION, ScalarPrefetch) == 16);
static_assert(sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES) == 28);
static_assert(sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES_OUTPUT) == 36);
static_assert(sizeof(DISK_EXTENT) == 24 && offsetof(DISK_EXTENT, StartingOffset) == 8 &&
              offsetof(DISK_EXTENT, ExtentLength) == 16);
// The extents start at 8 rather than 4 because their 64-bit fields force 8-byte alignment.
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32 && offsetof(VOLUME_DISK_EXTENTS, Extents) == 8);
