/*
 * Puts a drive's TPer in front of its storage, so that reads and writes reach the media only while
 * the range is unlocked. Each access asks the shared OpalModel anew, so an unlock or power cycle
 * takes effect on the next call. Writes and discards follow the write lock, and reads follow the
 * read lock.
 */
#include "opal_slot_media.h"

#include "lumrasim/nvme_status.h"
#include "lumrasim/opal_model.h"

namespace lumra::sim {
namespace {

class GuardedMedia : public SlotMedia {
  public:
    GuardedMedia(std::unique_ptr<SlotMedia> media, std::shared_ptr<OpalModel> tper)
        : media_(std::move(media)), tper_(std::move(tper)) {}
    uint64_t sectors() const override { return media_->sectors(); }
    bool read(uint64_t lba, uint32_t count, uint8_t* out) override {
        return !tper_->read_locked() && media_->read(lba, count, out);
    }
    bool write(uint64_t lba, uint32_t count, const uint8_t* in) override {
        return !tper_->write_locked() && media_->write(lba, count, in);
    }
    bool discard(uint64_t lba, uint64_t count) override {
        return !tper_->write_locked() && media_->discard(lba, count);
    }
    bool flush() override { return media_->flush(); }
    // A blocked read or write returns just false, so this supplies the status that tells a lock
    // from a media failure.
    uint16_t refusal(bool writing) const override {
        return (writing ? tper_->write_locked() : tper_->read_locked()) ? nvme_status::kAccessDenied
                                                                        : 0;
    }

  private:
    std::unique_ptr<SlotMedia> media_;
    std::shared_ptr<OpalModel> tper_;
};

}  // namespace

std::unique_ptr<SlotMedia> opal_guarded_media(std::unique_ptr<SlotMedia> media,
                                              std::shared_ptr<OpalModel> tper) {
    // Without a TPer the media is handed back unwrapped, and null media stays null.
    if (!tper || !media) return media;
    return std::make_unique<GuardedMedia>(std::move(media), std::move(tper));
}

}  // namespace lumra::sim
