// The device print ring: 65536 bytes of device memory for one run, in which GPU code leaves
// 256-byte text records (magic 0xC811). After a GPU assertion the host reads the records into
// the service log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t kPrintRingBytes = 65536;
inline constexpr uint32_t kPrintRecordBytes = 256;
inline constexpr uint16_t kPrintRecordMagic = 0xC811;

// Allocates and zeroes the ring and announces it to the GPU code (globalPrintfBuffer,
// printfBufferLength, printfBufferPtr); 0 or a negative code. Replaces a ring left over.
int print_ring_create();
// Frees the ring and forgets its positions.
void print_ring_free();
// The ring's device address, 0 without a ring.
uint64_t print_ring_address();

// Logs every record from the last read position at error level.
void gpu_dump_assert_info();

// The text of one record. False when the record is corrupt: the line then ends with
// "Corrupt printf buffer data - aborting" and reading stops after it.
bool format_print_record(const uint8_t* record, std::string* line);

// The records of a ring image (host copy) as the reader collects them: from the write
// position to the ring end, then from the last read position up to the write position.
// Positions are offsets into the ring.
std::vector<std::string> collect_print_records(const uint8_t* ring, uint64_t write_offset,
                                               uint64_t last_read_offset);

// Copies raid_pool_used, raid_cmd_pool and pjob_pool into a buffer of kDiagDumpBytes;
// 0 or -1.
inline constexpr uint64_t kDiagDumpBytes = 140525600;
int gpu_copy_diag_dump(void* buffer);
