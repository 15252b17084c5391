/*
 * Turns a status code into a fixed English text through one switch over the service's own errno
 * constants. It touches no C library state and does not call strerror, so the result is the same
 * on every host and the function can be used from several threads at once.
 */
#include "lumra_errno.h"

namespace lumra {

// Returns a new string for each call and never an empty one, so the result can go straight into a
// log line.
std::string errno_text(int code) {
    // Functions here return negative codes, so the sign is dropped first: -22 and 22 both reach
    // kEINVAL.
    switch (code < 0 ? -code : code) {
        case kEPERM:
            return "Operation not permitted";
        case kENOENT:
            return "No such file or directory";
        case kESRCH:
            return "No such process";
        case kEINTR:
            return "Interrupted function call";
        case kEIO:
            return "Input/output error";
        case kENXIO:
            return "No such device or address";
        case kE2BIG:
            return "Arg list too long";
        case kENOEXEC:
            return "Exec format error";
        case kEBADF:
            return "Bad file descriptor";
        case kECHILD:
            return "No child processes";
        case kEAGAIN:
            return "Resource temporarily unavailable";
        case kENOMEM:
            return "Not enough space";
        case kEACCES:
            return "Permission denied";
        case kEFAULT:
            return "Bad address";
        case kEBUSY:
            // This odd wording belongs to the runtime's table, so it should not be replaced by a
            // more familiar phrase.
            return "Resource device";
        case kEEXIST:
            return "File exists";
        case kEXDEV:
            return "Improper link";
        case kENODEV:
            return "No such device";
        case kENOTDIR:
            return "Not a directory";
        case kEISDIR:
            return "Is a directory";
        case kEINVAL:
            return "Invalid argument";
        case kENFILE:
            return "Too many open files in system";
        case kEMFILE:
            return "Too many open files";
        case kENOTTY:
            return "Inappropriate I/O control operation";
        case kEFBIG:
            return "File too large";
        case kENOSPC:
            return "No space left on device";
        case kESPIPE:
            return "Invalid seek";
        case kEROFS:
            return "Read-only file system";
        case kEMLINK:
            return "Too many links";
        case kEPIPE:
            return "Broken pipe";
        case kEDOM:
            return "Domain error";
        case kERANGE:
            return "Result too large";
        case kEDEADLK:
            return "Resource deadlock avoided";
        // The number is 38 here but 36 on Linux, where 36 is this table's kEDEADLK; mixing in host
        // constants would therefore pick the wrong text.
        case kENAMETOOLONG:
            return "Filename too long";
        case kENOLCK:
            return "No locks available";
        case kENOSYS:
            return "Function not implemented";
        case kENOTEMPTY:
            return "Directory not empty";
        case kEILSEQ:
            return "Illegal byte sequence";
        case kEALREADY:
            return "Connection already in progress";
        case kECANCELED:
            return "Operation canceled";
        case kENODATA:
            return "No message is available";
        // kENOTSUP (129) and kEOPNOTSUPP (130) differ in this numbering. On Linux the two are
        // equal, and using the host's constants would make these duplicate case labels.
        case kENOTSUP:
            return "Not supported";
        case kEOPNOTSUPP:
            return "Operation not supported";
        case kEOVERFLOW:
            return "Value too large";
        case kETIMEDOUT:
            return "Connection timed out";
        // Also taken by 0, by gaps in the numbering such as 15, and by kEADDRINUSE, kECONNREFUSED,
        // kEINPROGRESS and kEWOULDBLOCK, which have constants but no text here.
        default:
            return "Unknown error";
    }
}

}  // namespace lumra
