// One step of member I/O for a group command: the member commands an I/O warp builds (pages
// of one member merged into commands of up to 32 pages), their submission, completion,
// retry and time-out, and what a failure means for the member: given up (FAILED or MISSING
// in pd_state) while the group keeps every block without it, else an error for the command.
#pragma once

#include <cstdint>

#include "engine_state.h"
#include "inflight_pools.h"
#include "member_queue.h"
#include "nvme_fmt.h"
#include "raid_map.h"
#include "simt.h"

SIMT_DEVVAR_EXTERN(lumra::IPCPage*, ipc);

namespace lumra::dev {

// The wait of a warp's leader in a polling loop: keeps its watchdog stamp at zero and yields.
struct Waiter {
    std::uint32_t* stamp;
    std::uint64_t last_stamp_ns;
};

SIMT_DEV void waiter_tick(Waiter& t) {
    const std::uint64_t now = simt::globaltimer_ns();
    if (now - t.last_stamp_ns >= kStampIntervalNs || t.last_stamp_ns == 0) {
        simt::st_release_sys(t.stamp, 0u);
        t.last_stamp_ns = now;
    }
}

SIMT_DEV void waiter_pause(Waiter& t, unsigned int ns = 2000) {
    waiter_tick(t);
    simt::pause(ns);
}

SIMT_DEV bool run_version_changed() {
    lumra::IPCPage* page = ipc;
    return simt::ld_acquire_sys(&page->requested_version) !=
           simt::ld_acquire_sys(&page->running_version);
}

SIMT_DEV bool run_stopping() {
    return simt::asserted() || simt::ld_acquire_sys(&g_run.stop) != 0 || run_version_changed();
}

SIMT_DEV std::uint32_t group_present(const GroupRun& g) { return simt::ld_acquire_sys(&g.present); }

// A member holds current data for the 4 KiB block at `sector`.
SIMT_DEV bool member_readable(const GroupRun& g, const WarpCtx& w, std::uint32_t m,
                              std::uint64_t sector) {
    if (((group_present(g) & ~w.excluded) >> m & 1u) == 0) return false;
    if ((g.rebuilding >> m & 1u) != 0)  // the background pass moves the position
        return w.rescue_reads != 0 ||
               sector + kSectorsPerBlock <= simt::ld_acquire_sys(&g.m[m].rebuild_pos);
    return true;
}

SIMT_DEV bool member_writable(const GroupRun& g, std::uint32_t m) {
    return (group_present(g) >> m & 1u) != 0;
}

// Whether the group still holds every block without member m.
SIMT_DEV bool group_survives_loss(const GroupRun& g, std::uint32_t m) {
    const std::uint32_t present = group_present(g);
    if ((present >> m & 1u) == 0) return true;
    if ((g.rebuilding >> m & 1u) != 0) return true;  // holds no block the others lack
    const std::uint32_t full = present & ~g.rebuilding & ~(1u << m);
    const Geometry& geo = g.geo;
    switch (geo.mode) {
        case kRaid1:
            return full != 0;
        case kRaid10:
            return (full >> mirror_member(geo, m) & 1u) != 0;
        case kRaid5:
        case kRaid6: {
            std::uint32_t out = 0;
            for (std::uint32_t i = 0; i < geo.n; ++i)
                if ((full >> i & 1u) == 0) ++out;
            return out <= geo.parity;
        }
        default:
            return false;
    }
}

// Takes member m out of the run and reports it to the host: 3 FAILED or 6 MISSING.
SIMT_DEV void give_up_member(GroupRun& g, std::uint32_t m, std::uint8_t reported) {
    if ((simt::atomic_and<simt::acq_rel, simt::device>(&g.present, ~(1u << m)) >> m & 1u) == 0)
        return;  // given up already
    const std::uint32_t inst = g.m[m].inst;
    simt::atomic_cas<simt::relaxed, simt::device>(&g_run.given_up[inst], 0u,
                                                  std::uint32_t(reported));
    simt::st_release_sys(&ipc->pd_state[inst], std::uint32_t(reported));
    simt::dprintf("member %u (instance %u) given up: state %u", m, inst, unsigned(reported));
}

// A member command's CID is the step's 7-bit generation above its slot. A generation that a
// lost command still carries is skipped, so that its late answer can never be taken for a
// newer command of the same slot (at most kMaxLostCmds of the 128 generations are taken).
SIMT_DEV bool generation_taken(const WarpCtx& w, std::uint32_t generation) {
    for (std::uint32_t i = 0; i < w.nlost; ++i)
        if ((w.lost[i].cid >> 9) == generation) return true;
    return false;
}

SIMT_DEV void step_reset(WarpCtx& w) {
    w.ncmds = 0;
    for (std::uint32_t m = 0; m < lumra::kMaxGroupMembers; ++m)
        w.last_cmd[m][0] = w.last_cmd[m][1] = -1;
    do {
        w.generation = (w.generation + 1) & 0x7Fu;
    } while (generation_taken(w, w.generation));
}

// Keeps the CID of a command that never answered; a queue with more of them than the table
// holds takes no commands of this warp any more in the run (they fail), so no CID is reused.
SIMT_DEV void lost_add(WarpCtx& w, std::uint32_t inst, std::uint16_t cid) {
    if (w.nlost == kMaxLostCmds) {
        w.lost_full |= 1u << inst;
        return;
    }
    w.lost[w.nlost++] = LostCmd{cid, std::uint8_t(inst), 0};
}

// A late answer to a lost command: consumed, and its CID free again.
SIMT_DEV bool lost_answered(WarpCtx& w, std::uint32_t inst, std::uint16_t cid) {
    for (std::uint32_t i = 0; i < w.nlost; ++i) {
        if (w.lost[i].cid != cid || w.lost[i].inst != inst) continue;
        w.lost[i] = w.lost[--w.nlost];
        return true;
    }
    return false;
}

// A queue the host created anew (positions 0, phase 1) answers none of the commands lost on the
// old one: their CIDs are free again.
SIMT_DEV void forget_lost_of_new_queue(WarpCtx& w, std::uint32_t inst,
                                       const lumra::NVMeQueuePair& e) {
    if (e.sq_pos[0] != 0 || e.sq_pos[1] != 0 || e.cq_pos[0] != 0 || e.cq_phase != 1) return;
    for (std::uint32_t i = 0; i < w.nlost;) {
        if (w.lost[i].inst == inst)
            w.lost[i] = w.lost[--w.nlost];
        else
            ++i;
    }
}

// Loads the warp's queue `qid` of every present member of the launched groups into w.mq (the
// slots of drives in no group are left not valid), forgetting the lost commands of a queue the
// host created anew.
SIMT_DEV void load_member_queues(WarpCtx& w, std::uint32_t qid) {
    for (std::uint32_t inst = 0; inst < lumra::kDriveSlots; ++inst) w.mq[inst].valid = 0;
    for (std::uint32_t dg = 0; dg < lumra::kMaxDriveGroups; ++dg) {
        const GroupRun& g = g_groups[dg];
        if (!g.launched) continue;
        for (std::uint32_t m = 0; m < g.geo.n; ++m) {
            if ((g.present >> m & 1u) == 0) continue;
            const std::uint32_t inst = g.m[m].inst;
            const lumra::NVMeQueuePair& e = nvme_qps[inst * lumra::kDriveQueues + qid - 1];
            member_queue_load(w.mq[inst], e, g.m[m].depth);
            forget_lost_of_new_queue(w, inst, e);
        }
    }
}

// Writes the positions of the warp's queue `qid` of every drive back to nvme_qps.
SIMT_DEV void store_member_queues(const WarpCtx& w, std::uint32_t qid) {
    for (std::uint32_t inst = 0; inst < lumra::kDriveSlots; ++inst)
        member_queue_store(w.mq[inst], nvme_qps[inst * lumra::kDriveQueues + qid - 1]);
}

// Adds one page at member sector `sector` to the step; false when the step is full.
SIMT_DEV bool step_add(WarpCtx& w, std::uint32_t member, std::uint8_t opcode, std::uint64_t sector,
                       std::uint64_t page_phys, std::uint32_t stream, bool fua) {
    const std::int16_t li = w.last_cmd[member][stream];
    if (li >= 0) {
        MemberCmd& c = w.cmds[li];
        if (c.opcode == opcode && c.sector + std::uint64_t(c.pages) * kSectorsPerBlock == sector &&
            c.pages < kMaxCmdPages && c.fua == (fua ? 1 : 0)) {
            w.page_refs[c.first_page + c.pages] = page_phys;
            ++c.pages;
            return true;
        }
    }
    if (w.ncmds >= kMaxMemberCmds) return false;
    const std::uint32_t i = w.ncmds++;
    MemberCmd& c = w.cmds[i];
    c.sector = sector;
    c.submit_ns = 0;
    c.first_page = i * kMaxCmdPages;
    c.pages = 1;
    c.cid = std::uint16_t(w.generation << 9 | i);
    c.status = 0;
    c.member = std::uint8_t(member);
    c.opcode = opcode;
    c.state = kCmdBuilt;
    c.tries = 0;
    c.fua = fua ? 1 : 0;
    c.stream = std::uint8_t(stream);
    w.page_refs[c.first_page] = page_phys;
    w.last_cmd[member][stream] = std::int16_t(i);
    return true;
}

// A Flush of one member.
SIMT_DEV bool step_add_flush(WarpCtx& w, std::uint32_t member) {
    if (w.ncmds >= kMaxMemberCmds) return false;
    const std::uint32_t i = w.ncmds++;
    MemberCmd& c = w.cmds[i];
    c = MemberCmd{};
    c.first_page = i * kMaxCmdPages;
    c.cid = std::uint16_t(w.generation << 9 | i);
    c.member = std::uint8_t(member);
    c.opcode = kOpFlush;
    c.state = kCmdBuilt;
    return true;
}

// A Dataset Management deallocation of one member: its `ranges` ranges lie in the page.
SIMT_DEV bool step_add_dsm(WarpCtx& w, std::uint32_t member, std::uint64_t page_phys,
                           std::uint32_t ranges) {
    if (w.ncmds >= kMaxMemberCmds) return false;
    const std::uint32_t i = w.ncmds++;
    MemberCmd& c = w.cmds[i];
    c = MemberCmd{};
    c.sector = ranges;
    c.first_page = i * kMaxCmdPages;
    c.pages = 1;
    c.cid = std::uint16_t(w.generation << 9 | i);
    c.member = std::uint8_t(member);
    c.opcode = kOpDatasetManagement;
    c.state = kCmdBuilt;
    w.page_refs[c.first_page] = page_phys;
    return true;
}

// Zeroes go to a member as Write Zeroes, or as writes from the zero page to a member whose entry
// asks for it or that refused the command in this run.
SIMT_DEV std::uint8_t zeroes_opcode(const GroupRun& g, std::uint32_t m) {
    const bool refused = (simt::ld_relaxed_sys(&g_run.no_write_zeroes) >> g.m[m].inst & 1u) != 0;
    return refused || (g.m[m].type_flags & lumra::kMemberNeedsZeroFill) != 0 ? kOpWrite
                                                                             : kOpWriteZeroes;
}

// Members that answered Write Zeroes with Invalid Opcode or Invalid Field get the zero page
// from now on; true when there was one (the step is then planned again).
SIMT_DEV bool zeroes_refused(const WarpCtx& w, const GroupRun& g) {
    bool any = false;
    for (std::uint32_t i = 0; i < w.ncmds; ++i) {
        const MemberCmd& c = w.cmds[i];
        const std::uint16_t sc = c.status & 0x7FFu;
        if (c.opcode != kOpWriteZeroes || c.state != kCmdFailed ||
            (sc != kStatusInvalidOpcode && sc != kStatusInvalidField))
            continue;
        const std::uint32_t inst = g.m[c.member].inst;
        if ((g_run.no_write_zeroes >> inst & 1u) == 0)
            simt::dprintf("instance %u: no Write Zeroes (status 0x%x), zero pages instead", inst,
                          unsigned(c.status));
        simt::atomic_or<simt::relaxed, simt::device>(&g_run.no_write_zeroes, 1u << inst);
        any = true;
    }
    return any;
}

SIMT_DEV Sqe member_sqe(WarpCtx& w, const GroupRun& g, std::uint32_t i) {
    const MemberCmd& c = w.cmds[i];
    if (c.opcode == kOpFlush) return make_io_sqe(kOpFlush, c.cid, 1, 0, 1, 0, 0, false);
    if (c.opcode == kOpDatasetManagement) {
        Sqe s =
            make_io_sqe(kOpDatasetManagement, c.cid, 1, 0, 1, w.page_refs[c.first_page], 0, false);
        s.dw[10] = std::uint32_t(c.sector - 1);  // ranges, 0-based
        s.dw[11] = 4u;                           // deallocate
        s.dw[12] = 0;
        return s;
    }
    const std::uint32_t shift = g.m[c.member].lba_shift;
    if (c.opcode == kOpWriteZeroes)  // no data: the range alone
        return make_io_sqe(kOpWriteZeroes, c.cid, 1, member_lba(c.sector, shift),
                           c.pages * lbas_per_page(shift), 0, 0, c.fua != 0);
    const std::uint64_t* pages = &w.page_refs[c.first_page];
    std::uint64_t prp2 = 0;
    if (c.pages == 2) prp2 = pages[1];
    if (c.pages > 2) {
        std::uint64_t* list = reinterpret_cast<std::uint64_t*>(w.prp_gpu + i * kPrpSlotBytes);
        for (std::uint32_t p = 1; p < c.pages; ++p) simt::st_relaxed_sys(&list[p - 1], pages[p]);
        prp2 = w.prp_phys + i * kPrpSlotBytes;
    }
    return make_io_sqe(c.opcode, c.cid, 1, member_lba(c.sector, shift),
                       c.pages * lbas_per_page(shift), pages[0], prp2, c.fua != 0);
}

SIMT_DEV void step_complete(WarpCtx& w, const GroupRun& g, std::uint32_t inst, const Cqe& e) {
    const std::uint16_t cid = cqe_cid(e);
    if (lost_answered(w, inst, cid)) return;  // a late answer to a command given up earlier
    const std::uint32_t i = cid & 0x1FFu;
    if (i >= w.ncmds) return;  // names no command of this warp
    MemberCmd& c = w.cmds[i];
    if (c.cid != cid || g.m[c.member].inst != inst) return;
    if (c.state == kCmdTimedOut) {
        // Past the time-out it counts as lost whatever it says; now its pages are free.
        c.state = kCmdAnsweredLate;
        rcmd_state(w, i);
        return;
    }
    if (c.state != kCmdSubmitted) return;
    const std::uint16_t status = cqe_status(e);
    c.status = status;
    if (status == kStatusSuccess) {
        c.state = kCmdDone;
    } else {
        if ((status & 0x7FFu) == kStatusDataTransferError)
            simt::atomic_add<simt::relaxed, simt::system>(&ipc->dma_err_cnt[inst], 1u);
        // A retryable failure is submitted again.
        c.state = c.tries < 2 && status_is_retryable(status) ? kCmdBuilt : kCmdFailed;
    }
    rcmd_state(w, i);
}

// The host has given up the member's drive (pulled or removed: MISSING in its state word)
// while the run still counts it present. Its commands are not waited for: nothing answers or
// moves data for a drive that is gone, and the host, which asks for the next run, keeps it out
// of that run. The first warp that sees the word marks the instance for the whole run, so
// that the others stop waiting too once the member is given up. A MISSING the run wrote
// itself (a member given up at its time-out) leaves every other command its own time-out.
SIMT_DEV bool host_reports_missing(const GroupRun& g, std::uint32_t m) {
    const std::uint32_t bit = 1u << g.m[m].inst;
    if ((simt::ld_acquire_sys(&g_run.host_missing) & bit) != 0) return true;
    const std::uint32_t inst = g.m[m].inst;
    if (simt::ld_acquire_sys(&ipc->pd_state[inst]) != kPdMissing ||
        simt::ld_acquire_sys(&g_run.given_up[inst]) != 0)
        return false;
    simt::atomic_or<simt::relaxed, simt::device>(&g_run.host_missing, bit);
    return true;
}

struct StepResult {
    std::uint32_t failed;     // members with a failed command
    std::uint32_t timed_out;  // members with a command past the time-out
    std::uint16_t status;     // the first failure's status
    bool aborted;             // the engine asserted: everything stops as it is
};

// The host has disabled the controller of the instance in this run, after a command past its
// time-out: the drive takes and answers nothing more until it is prepared again (a reset with
// new queues, in a later run), and moves no data either.
SIMT_DEV bool controller_disabled(std::uint32_t inst) {
    return (simt::ld_acquire_sys(&ipc->released_insts) >> inst & 1u) != 0;
}

// The pages of a command past its time-out are held for its drive (see IPCPage::held_insts);
// true once the host has disabled the drive's controller or found it gone.
// Every warp that holds pages publishes the whole mask again on each look, so that the page's
// word ends up with every bit whatever the order of the warps' stores.
SIMT_DEV bool hold_released(std::uint32_t inst) {
    const std::uint32_t bit = 1u << inst;
    simt::atomic_or<simt::relaxed, simt::device>(&g_run.held, bit);
    simt::st_release_sys(&ipc->held_insts, simt::ld_acquire_sys(&g_run.held));
    return (simt::ld_acquire_sys(&ipc->released_insts) & bit) != 0;
}

// Runs the step's member commands to their end. A command past the time-out is given up (its
// member too, where the group holds every block without it), but the drive may still move its
// data: the step, and with it every page its commands name (the group command's pages, the
// warp's scratch pages and PRP lists), stays until the late answer, or until the host has
// disabled the drive's controller (a drive that is gone moves nothing either). Pages are never
// handed back while a drive could still write into them; the CID stays taken.
SIMT_DEV StepResult step_run(WarpCtx& w, GroupRun& g, Waiter& t) {
    StepResult r{0, 0, 0, false};
    const std::uint64_t timeout = g_run.member_timeout_ns;
    rcmd_step(w);
    for (;;) {
        if (simt::asserted()) {
            r.aborted = true;
            return r;
        }
        std::uint32_t open = 0;
        std::uint32_t members_busy = 0;
        const std::uint64_t now = simt::globaltimer_ns();
        for (std::uint32_t i = 0; i < w.ncmds; ++i) {
            MemberCmd& c = w.cmds[i];
            if (c.state == kCmdBuilt) {
                MemberQueue& q = w.mq[g.m[c.member].inst];
                if (!q.valid || (w.lost_full >> g.m[c.member].inst & 1u) != 0) {
                    c.state = kCmdFailed;
                    c.status = kStatusInternalError;
                    rcmd_state(w, i);
                    continue;
                }
                // Nothing is sent to a disabled controller; the command ends below.
                if (member_queue_has_room(q) && !controller_disabled(g.m[c.member].inst)) {
                    const Sqe s = member_sqe(w, g, i);
                    member_queue_submit(q, s);
                    c.state = kCmdSubmitted;
                    c.submit_ns = now;
                    ++c.tries;
                    rcmd_submitted(w, i, g.m[c.member].inst);
                }
            }
            if (c.state == kCmdBuilt || c.state == kCmdSubmitted || c.state == kCmdTimedOut) {
                ++open;
                members_busy |= 1u << c.member;
            }
        }
        if (open == 0) break;
        bool any = false;
        for (std::uint32_t m = 0; m < g.geo.n; ++m) {
            if ((members_busy >> m & 1u) == 0) continue;
            const std::uint32_t inst = g.m[m].inst;
            MemberQueue& q = w.mq[inst];
            Cqe e;
            while (member_queue_poll(q, &e)) {
                step_complete(w, g, inst, e);
                any = true;
            }
            member_queue_ring_head(q);
        }
        // Time-outs only after the completions that came are taken. The commands of a member
        // the host reports missing, or whose controller it disabled, end at once, as if never
        // answered: such a drive moves no data, so their pages are free; the CIDs it was sent
        // stay taken. Without this, every later command to a disabled drive would wait for its
        // own time-out, and so would the stop of the run that is to bring the drive back.
        std::uint32_t gone = 0;
        for (std::uint32_t m = 0; m < g.geo.n; ++m)
            if ((members_busy >> m & 1u) != 0 &&
                (host_reports_missing(g, m) || controller_disabled(g.m[m].inst)))
                gone |= 1u << m;
        const std::uint64_t later = simt::globaltimer_ns();
        for (std::uint32_t i = 0; i < w.ncmds; ++i) {
            MemberCmd& c = w.cmds[i];
            const bool open_cmd =
                c.state == kCmdBuilt || c.state == kCmdSubmitted || c.state == kCmdTimedOut;
            if (open_cmd && (gone >> c.member & 1u) != 0) {
                if (c.state != kCmdBuilt) lost_add(w, g.m[c.member].inst, c.cid);
                c.state = kCmdNeverAnswered;
                rcmd_state(w, i);
            } else if (c.state == kCmdSubmitted && later - c.submit_ns > timeout) {
                c.state = kCmdTimedOut;
                rcmd_state(w, i);
                if (group_survives_loss(g, c.member)) give_up_member(g, c.member, kPdMissing);
            } else if (c.state == kCmdTimedOut && hold_released(g.m[c.member].inst)) {
                c.state = kCmdNeverAnswered;
                rcmd_state(w, i);
                lost_add(w, g.m[c.member].inst, c.cid);
            }
        }
        if (!any) waiter_pause(t, 1000);
    }
    for (std::uint32_t i = 0; i < w.ncmds; ++i) {
        const MemberCmd& c = w.cmds[i];
        if (c.state == kCmdFailed) {
            if (r.failed == 0 && r.timed_out == 0) r.status = c.status;
            r.failed |= 1u << c.member;
        } else if (c.state == kCmdAnsweredLate || c.state == kCmdNeverAnswered) {
            if (r.failed == 0 && r.timed_out == 0) r.status = kStatusAborted;
            r.timed_out |= 1u << c.member;
        }
    }
    return r;
}

// What a failed step leads to.
enum class StepOutcome { kOk, kRetry, kFail, kAbort };

// Gives up the members a step lost where the group survives it (the caller then plans the
// step again without them); reads that failed on a member that cannot be given up exclude
// it for this command, so that another copy or the parity may serve them.
SIMT_DEV StepOutcome step_judge(WarpCtx& w, GroupRun& g, const StepResult& r, bool writes,
                                std::uint16_t* status) {
    if (r.aborted) return StepOutcome::kAbort;
    if (r.failed == 0 && r.timed_out == 0) return StepOutcome::kOk;
    bool retry = true;
    for (std::uint32_t m = 0; m < g.geo.n; ++m) {
        const bool lost_cmd = (r.timed_out >> m & 1u) != 0;
        const bool failed_cmd = (r.failed >> m & 1u) != 0;
        if (!lost_cmd && !failed_cmd) continue;
        if (!writes && !lost_cmd) {
            // A read error: this command reads around the member.
            if ((w.excluded >> m & 1u) != 0) retry = false;
            w.excluded |= 1u << m;
            continue;
        }
        if (group_survives_loss(g, m)) {
            give_up_member(g, m, lost_cmd ? kPdMissing : kPdFailed);
        } else {
            retry = false;
        }
    }
    if (!retry) {
        *status = r.status == kStatusSuccess ? kStatusInternalError : r.status;
        if (!writes && status_is_media_error(*status)) *status = kStatusUnrecoveredRead;
        return StepOutcome::kFail;
    }
    return StepOutcome::kRetry;
}

}  // namespace lumra::dev
