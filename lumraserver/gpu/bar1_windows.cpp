/*
 * Chooses which queue and counter areas go into BAR1 memory and lays them out there. The processor
 * brand gives a flags word, the flags give a page count, and create() allocates that many pages
 * for the constructor to carve. Carving fills a table indexed like the preallocated-memory record,
 * from which lookups and the hand-over record are served. The object owns the allocation and
 * releases it on destruction.
 */
#include "lumraserver/gpu/bar1_windows.h"

#include <cstring>

#include <intrin.h>

#include "lumraserver/gpu/bar1_dma.h"
#include "lumraserver/gpu/gpu_device.h"
#include "lumraserver/platform/logger.h"

namespace {

// One window of the layout. For a table, pages must hold count buffers: 2080 drive SQs of 32 KiB,
// two to a page, take 1040 pages.
struct WindowBit {
    uint32_t pages;
    uint32_t buffer_bytes;  // 0: an area, not a table
    int first_index;        // first preallocated-record index the table fills
    int count;
};
// In carving order.
constexpr WindowBit kBits[9] = {
    {1040, lumra::kDriveSqBytes, lumra::kPreallocDriveSq, 2080},
    {260, lumra::kDriveCqBytes, lumra::kPreallocDriveCq, 2080},
    {512, lumra::kGroupSqBytes, lumra::kPreallocGroupSq, 512},
    {128, lumra::kGroupCqBytes, lumra::kPreallocGroupCq, 512},
    {1, lumra::kDoorbellPageBytes, lumra::kPreallocDoorbells + 32, 4},
    {514, 0, 0, 0},
    {768, 0, 0, 0},
    {256, 0, 0, 0},
    {3, 0, 0, 0},
};
// The 256 single pages end at 5476, so the counter pages follow directly at 5477 to 5479.
constexpr int kSinglePagesIndex = 5221;   // bit 7 pages in the hand-over record
constexpr int kCounterPagesIndex = 5477;  // bit 8 pages
// Equals 7867 words of 8 bytes: 11 records of 715 words (0 to 7864), then the clock request and
// clock value words. Changing the record size or count means changing all of these together.
constexpr size_t kCounterPageZeroBytes = 62936;
constexpr size_t kCounterRecordWords = 715;
constexpr size_t kCounterRecords = 11;
constexpr size_t kClockRequestWord = 7865;
constexpr size_t kClockValueWord = 7866;

bool contains_any(const std::string& text, std::initializer_list<const char*> parts) {
    for (const char* p : parts)
        if (text.find(p) != std::string::npos) return true;
    return false;
}

DMAMapping offset_by(const DMAMapping& page, uint64_t offset) {
    return {page.host_addr + offset, page.gpu_addr + offset, page.phys_addr + offset};
}

}  // namespace

std::string cpu_brand_string() {
    // Three leaves of 16 bytes fill 48 bytes; the 49th stays zero, so the string is terminated
    // even when the brand uses them all.
    char brand[49] = {};
    for (int i = 0; i < 3; ++i) {
        int regs[4] = {};
        __cpuid(regs, static_cast<int>(0x80000002u + i));
        std::memcpy(brand + 16 * i, regs, 16);
    }
    return std::string(brand);
}

bool is_amd_dma_cpu(const std::string& brand) {
    return contains_any(brand, {"Threadripper PRO 39", "Threadripper PRO 59", "EPYC"});
}

bool is_intel_dma_cpu(const std::string& brand) {
    return contains_any(
        brand, {"Xeon(R) Platinum 83", "Xeon(R) Gold 63", "Xeon(R) Gold 53", "Xeon(R) Silver 43",
                "Xeon(R) Platinum 84", "Xeon(R) Gold 64", "Xeon(R) Gold 54", "Xeon(R) Silver 44"});
}

uint32_t bar1_window_flags(const std::string& brand) {
    // The result is 0x1F7, every window except bit 3. Intel's 0x196 has bits 1, 2, 4, 7 and 8, and
    // other processors also lose bit 1, the drive CQs.
    if (is_amd_dma_cpu(brand)) return 0x196 | 0x61;
    if (is_intel_dma_cpu(brand)) return 0x196;
    return 0x194;
}

uint32_t bar1_window_pages(uint32_t window_flags) {
    // For 0x194 the sum is 512 + 1 + 256 + 3 = 772 pages.
    uint32_t pages = 0;
    for (int bit = 0; bit < 9; ++bit)
        if (window_flags & (1u << bit)) pages += kBits[bit].pages;
    return pages;
}

std::unique_ptr<Bar1Windows> Bar1Windows::create(std::shared_ptr<GPUDevice> gpu,
                                                 uint32_t window_flags) {
    const uint32_t pages = bar1_window_pages(window_flags);
    // Checked before any memory is requested: all nine bits need 3482 pages and are refused, while
    // 0x1F7 needs 3354 and passes.
    if (pages >= kBar1WindowPageLimit) {
        lumra::log()->warn("Insufficient BAR1 window: {}", pages);
        return nullptr;
    }
    uint64_t gpu_addr = 0;
    std::vector<DMAMapping> records;
    if (bar1_dma_alloc(*gpu, &gpu_addr, uint64_t(pages) * kBar1PageBytes, records) != 0)
        return nullptr;
    return std::make_unique<Bar1Windows>(std::move(gpu), window_flags, gpu_addr,
                                         std::move(records));
}

Bar1Windows::Bar1Windows(std::shared_ptr<GPUDevice> gpu, uint32_t window_flags, uint64_t gpu_addr,
                         std::vector<DMAMapping> pages)
    : gpu_(std::move(gpu)),
      flags_(window_flags),
      gpu_addr_(gpu_addr),
      pages_(std::move(pages)),
      entries_(lumra::kPreallocCount) {
    carve();
}

Bar1Windows::~Bar1Windows() {
    // Address 0 marks pages that were supplied without an allocation to release.
    if (gpu_ && gpu_addr_ != 0) bar1_dma_free(*gpu_, gpu_addr_, pages_);
}

// Packs the chosen windows without gaps in bit order; a clear bit takes no pages. With 0x194 the
// group SQs get pages 0 to 511, the doorbells 512, the single pages 513 to 768 and the counters
// 769 to 771.
void Bar1Windows::carve() {
    size_t page = 0;
    for (int bit = 0; bit < 9; ++bit) {
        if (!(flags_ & (1u << bit))) continue;
        const WindowBit& b = kBits[bit];
        // Stopping here avoids reading past pages_; this window and the later ones keep zero
        // entries.
        if (page + b.pages > pages_.size()) return;  // fewer pages than the flags need
        if (b.buffer_bytes != 0) {
            // Buffers never straddle a page, because each page has its own host and BAR1 address.
            // With 8 KiB buffers, eight to a page, entry 9 lands in the window's second page at
            // offset 8192.
            const uint64_t per_page = kBar1PageBytes / b.buffer_bytes;
            for (int e = 0; e < b.count; ++e) {
                entries_[static_cast<size_t>(b.first_index + e)] =
                    offset_by(pages_[page + e / per_page], (e % per_page) * b.buffer_bytes);
            }
        } else if (bit == 5) {
            // The start address is enough for an area, since the GPU addresses of one allocation
            // are contiguous.
            pdprp_gaddr_ = pages_[page].gpu_addr;
        } else if (bit == 6) {
            pdp2p_gaddr_ = pages_[page].gpu_addr;
        } else if (bit == 7) {
            for (int i = 0; i < 256; ++i)
                entries_[static_cast<size_t>(kSinglePagesIndex + i)] = pages_[page + i];
        } else if (bit == 8) {
            for (int i = 0; i < 3; ++i) {
                counter_pages_[i] = pages_[page + i];
                counter_gaddrs_[i] = pages_[page + i].gpu_addr;
                entries_[static_cast<size_t>(kCounterPagesIndex + i)] = pages_[page + i];
                uint64_t* words = counter_pages_[i].host<uint64_t>();
                // A page without a host address keeps its table entry but cannot be initialised
                // from here.
                if (words == nullptr) continue;
                std::memset(words, 0, kCounterPageZeroBytes);
                for (size_t k = 0; k < kCounterRecords; ++k) {
                    uint64_t* record = words + k * kCounterRecordWords;
                    record[0] = record[1] = record[2] = 1;
                    record[6] = 2;
                }
            }
        }
        page += b.pages;
    }
}

const DMAMapping& Bar1Windows::entry(int prealloc_index) const {
    return entries_[static_cast<size_t>(prealloc_index)];
}

std::vector<uint64_t> Bar1Windows::hand_over_record() const {
    std::vector<uint64_t> record(lumra::kPreallocCount, 0);
    for (size_t i = 0; i < entries_.size(); ++i) record[i] = entries_[i].phys_addr;
    return record;
}

std::vector<uint64_t> Bar1Windows::page_addrs() const {
    std::vector<uint64_t> addrs;
    addrs.reserve(pages_.size());
    for (const DMAMapping& p : pages_) addrs.push_back(p.phys_addr);
    return addrs;
}

void Bar1Windows::clock_update(bool force) {
    if (!has_counter_pages()) return;
    uint64_t* words = counter_page_host(0);
    const uint64_t request = __atomic_load_n(&words[kClockRequestWord], __ATOMIC_ACQUIRE);
    // Any difference counts as a new request, so the counter may wrap.
    if (!force && request == last_clock_request_) return;
    const uint32_t mhz = gpu_->sm_clock_mhz();
    // Returning before the request is recorded leaves it pending, so the next call tries again.
    if (mhz == 0) return;
    last_clock_request_ = request;
    // The release store pairs with an acquiring reader of the value word.
    __atomic_store_n(&words[kClockValueWord], uint64_t(mhz), __ATOMIC_RELEASE);
}

void bar1_clock_update(Bar1Windows* windows, bool force) {
    // A null pointer stands for no BAR1 windows, so callers need no check of their own.
    if (windows != nullptr) windows->clock_update(force);
}
