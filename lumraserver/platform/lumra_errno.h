// Status codes of the storage service: 0 or the negative of an errno value in the Windows
// C runtime's numbering. These are fixed numbers, not the host C library's <errno.h>, so a
// code means the same on every platform the service is built for.
#pragma once

#include <string>

namespace lumra {

inline constexpr int kEPERM = 1;
inline constexpr int kENOENT = 2;
inline constexpr int kESRCH = 3;
inline constexpr int kEINTR = 4;
inline constexpr int kEIO = 5;
inline constexpr int kENXIO = 6;
inline constexpr int kE2BIG = 7;
inline constexpr int kENOEXEC = 8;
inline constexpr int kEBADF = 9;
inline constexpr int kECHILD = 10;
inline constexpr int kEAGAIN = 11;
inline constexpr int kENOMEM = 12;
inline constexpr int kEACCES = 13;
inline constexpr int kEFAULT = 14;
inline constexpr int kEBUSY = 16;
inline constexpr int kEEXIST = 17;
inline constexpr int kEXDEV = 18;
inline constexpr int kENODEV = 19;
inline constexpr int kENOTDIR = 20;
inline constexpr int kEISDIR = 21;
inline constexpr int kEINVAL = 22;
inline constexpr int kENFILE = 23;
inline constexpr int kEMFILE = 24;
inline constexpr int kENOTTY = 25;
inline constexpr int kEFBIG = 27;
inline constexpr int kENOSPC = 28;
inline constexpr int kESPIPE = 29;
inline constexpr int kEROFS = 30;
inline constexpr int kEMLINK = 31;
inline constexpr int kEPIPE = 32;
inline constexpr int kEDOM = 33;
inline constexpr int kERANGE = 34;
inline constexpr int kEDEADLK = 36;
inline constexpr int kENAMETOOLONG = 38;
inline constexpr int kENOLCK = 39;
inline constexpr int kENOSYS = 40;
inline constexpr int kENOTEMPTY = 41;
inline constexpr int kEILSEQ = 42;
inline constexpr int kEADDRINUSE = 100;
inline constexpr int kEALREADY = 103;
inline constexpr int kECANCELED = 105;
inline constexpr int kECONNREFUSED = 107;
inline constexpr int kEINPROGRESS = 112;
inline constexpr int kENODATA = 120;
inline constexpr int kENOTSUP = 129;
inline constexpr int kEOPNOTSUPP = 130;
inline constexpr int kEOVERFLOW = 132;
inline constexpr int kETIMEDOUT = 138;
inline constexpr int kEWOULDBLOCK = 140;

// The C runtime's text of a status code (its sign does not matter), as strerror gives it on
// the service's platform; "Unknown error" for a code without one.
std::string errno_text(int code);

}  // namespace lumra
