// The Opal token stream and frame, byte for byte against hand-written encodings.
#include <pthread.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "opal_data.h"
#include "opal_packet.h"
#include "opal_pwd_hash.h"
#include "opal_uids.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes into a buffer 8 bytes larger than encoded_size() announces, so an element that writes
// more than it announced fails the comparison instead of merely running out of room. The 0xEE
// filler makes a byte that was counted but not written stand out. An encode that returns 0 fails
// here too, since each element has a nonzero size.
Bytes encoded(const COpalData& element) {
    Bytes out(element.encoded_size() + 8, 0xEE);
    const size_t n = element.encode(out.data(), out.size());
    EXPECT_EQ(n, element.encoded_size());
    out.resize(n);
    return out;
}

Bytes uid_bytes(const OpalUid& uid) { return Bytes(uid.begin(), uid.end()); }

TEST(OpalTokens, AtomsFollowTheAtomGrammar) {
    // 257 is 0x0101, yet uint32 keeps all four bytes, high byte first, under the header 0x80 | 4.
    // The integer is not shortened to the two bytes it needs.
    EXPECT_EQ(encoded(COpalDataAtom::uint32(257)), (Bytes{0x84, 0x00, 0x00, 0x01, 0x01}));
    EXPECT_EQ(encoded(COpalDataAtom::uint8(7)), (Bytes{0x07}));
    EXPECT_EQ(encoded(COpalDataAtom::uint8(200)), (Bytes{0x81, 0xC8})) << "no tiny atom above 63";
    const uint8_t one = 0x42;
    // The header is 0x80 | 0x20 | 1. The 0x20 bit keeps a single byte a byte sequence, so it can't
    // be mistaken for the integer 0x42.
    EXPECT_EQ(encoded(COpalDataAtom::bytes(&one, 1)), (Bytes{0xA1, 0x42}));
    Bytes seq(32);
    for (size_t i = 0; i < seq.size(); ++i) seq[i] = uint8_t(i);
    // 32 bytes exceed the 15 a short atom can hold, so the medium form applies: 0xC0 | 0x10 gives
    // 0xD0, and the second byte carries the length, 0x20.
    Bytes medium{0xD0, 0x20};
    medium.insert(medium.end(), seq.begin(), seq.end());
    EXPECT_EQ(encoded(COpalDataAtom::bytes(seq.data(), seq.size())), medium);
    Bytes uid{0xA8};
    const Bytes admin1 = uid_bytes(opal_object_uid(kUidAdmin1));
    uid.insert(uid.end(), admin1.begin(), admin1.end());
    EXPECT_EQ(encoded(COpalDataAtom::uid(opal_object_uid(kUidAdmin1))), uid);
    EXPECT_TRUE(COpalDataAtom::bytes(seq.data(), 0).empty());
    // One byte more than COpalDataAtom::kMaxData: the atom stays empty rather than holding a
    // truncated sequence.
    Bytes long_seq(33);
    EXPECT_TRUE(COpalDataAtom::bytes(long_seq.data(), long_seq.size()).empty());
}

TEST(OpalTokens, AtomsDecodeAndRefuseOversizedData) {
    // `used` is what decode must return, header included: a short integer with two data bytes
    // consumes 3. The last case, 0x80, is an integer with no data bytes; it still consumes its
    // header and reads as 0.
    struct Case {
        Bytes in;
        size_t used;
        uint64_t value;
    } ints[] = {{{0x05}, 1, 5},
                {{0x82, 0x01, 0x02}, 3, 0x0102},
                {{0x84, 0, 0, 0x10, 0x01}, 5, 0x1001},
                {{0x80}, 1, 0}};
    for (const Case& c : ints) {
        COpalDataAtom a;
        EXPECT_EQ(a.decode(c.in.data(), c.in.size()), c.used);
        EXPECT_TRUE(a.is_integer());
        EXPECT_EQ(a.value(), c.value);
    }
    COpalDataAtom a;
    // The header announces four data bytes but only two follow.
    const Bytes cut{0x84, 0x00, 0x01};
    EXPECT_EQ(a.decode(cut.data(), cut.size()), 0u) << "never past the given length";
    // The header announces 0x21 = 33 bytes and all 33 are present, so the refusal comes from the
    // atom's capacity and not from a short buffer.
    Bytes big{0xD0, 0x21};
    big.resize(2 + 0x21);
    EXPECT_EQ(a.decode(big.data(), big.size()), 0u) << "more than 32 data bytes";
    // A start-list token is not an atom, so it must be left unconsumed for the list decoder.
    const Bytes token{0xF0};
    EXPECT_EQ(a.decode(token.data(), token.size()), 0u);
}

TEST(OpalTokens, ListsPairsAndCalls) {
    COpalList empty;
    EXPECT_EQ(encoded(empty), (Bytes{0xF0, 0xF1}));

    COpalCmdPayload call;
    call.invoking = COpalDataAtom::uid(opal_object_uid(kUidSmuid));
    call.method = COpalDataAtom::uid(opal_method_uid(kMethodStartSession));
    // 27 bytes in all: the call token, two UIDs of 9 bytes each with their 0xA8 header, the empty
    // parameter list (2), end of data, and the status list of three zeros (5). The frame test
    // below builds on this count.
    Bytes expected{0xF8, 0xA8, 0, 0,    0,    0,    0,    0,    0,    0xFF, 0xA8, 0,    0,   0,
                   0,    0,    0, 0xFF, 0x02, 0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
    EXPECT_EQ(encoded(call), expected);

    COpalNamePair named(COpalDataAtom::uint8(3),
                        std::make_unique<COpalDataAtom>(COpalDataAtom::uint8(1)));
    EXPECT_EQ(encoded(named), (Bytes{0xF2, 0x03, 0x01, 0xF3}));

    // Round trip of a nested structure through decode and clone.
    COpalList outer;
    // The pair is copied into the inner list because `named` is a local object, while lists own
    // their elements. The stream becomes F0 F0 F2 03 01 F3 F1 84 00 00 00 09 F1, which covers a
    // list, a named value and an atom at different depths.
    auto inner = std::make_unique<COpalList>();
    inner->add(std::make_unique<COpalNamePair>(named));
    outer.add(std::move(inner));
    outer.add(COpalDataAtom::uint32(9));
    const Bytes bytes = encoded(outer);
    COpalList back;
    EXPECT_EQ(back.decode(bytes.data(), bytes.size()), bytes.size());
    // Comparing the encoding of the clone, not of `back`, checks the decode and the deep copy in
    // one step: an element lost or altered in either one changes the bytes.
    EXPECT_EQ(encoded(*clone(back)), bytes);
}

TEST(OpalTokens, MethodStatusAndTruncatedReplies) {
    COpalMethodStatus status;
    const Bytes ok{0xF0, 0x00, 0x00, 0x00, 0xF1};
    EXPECT_EQ(status.decode(ok.data(), ok.size()), 5u);
    EXPECT_EQ(status.status, 0u);
    // The same object holds status 0 from the decode above, so this also shows that a failed
    // decode puts FAIL back and doesn't leave an earlier success standing. The 0x01 isn't taken as
    // the status either, since the list never ends.
    const Bytes cut{0xF0, 0x01};
    status.decode(cut.data(), cut.size());
    EXPECT_EQ(status.status, kOpalStatusFail);
}

// A frame around `payload` as the TCG Core lays it out, built independently of COpalCommand.
Bytes reply_frame(const Bytes& payload, uint32_t claimed_extra = 0) {
    // The packet holds the 12-byte subpacket header and the payload, rounded up to a multiple of
    // four: a 33-byte payload gives 45, rounded to 48. The 20-byte ComPacket header and the
    // 24-byte packet header come before it, hence 44 + packet.
    const size_t packet = (payload.size() + 12 + 3) & ~size_t{3};
    Bytes f(44 + packet, 0);
    auto be32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    // Each length counts what follows its own header: the ComPacket's covers the packet header and
    // the packet, the packet's includes the padding, and the subpacket's is the bare payload.
    // claimed_extra raises only the outermost length and leaves the buffer as it is, which
    // imitates a TPer that claims more than it sent.
    be32(16, uint32_t(packet + 24 + claimed_extra));
    be32(40, uint32_t(packet));
    be32(52, uint32_t(payload.size()));
    std::copy(payload.begin(), payload.end(), f.begin() + 56);
    return f;
}

TEST(OpalFrames, HeadersPaddingAndLengths) {
    // A payload of 30 bytes: the parameters pad the empty call (27 bytes) with 3 tiny atoms.
    COpalCommand cmd(0x07FE, 257, 0x1001, kMethodSet, kUidLockingGlobalRange);
    for (int i = 0; i < 3; ++i) cmd.payload.params.add(COpalDataAtom::uint8(1));
    ASSERT_EQ(cmd.payload_size(), 30u);
    Bytes buf(4096, 0xEE);
    // 20 + 24 + 12 header bytes, 30 of payload and 2 of padding make 88. The lengths checked below
    // follow from it: 88 - 20 = 68 for the ComPacket and 68 - 24 = 44 for the packet, while the
    // subpacket reports 30, without padding.
    ASSERT_EQ(cmd.build(buf.data(), buf.size()), 88u);
    EXPECT_EQ(cmd.padding, 2u);
    EXPECT_EQ((Bytes{buf[4], buf[5]}), (Bytes{0x07, 0xFE}));
    // The constructor takes the host number 257 before the TPer number 0x1001, but the frame
    // carries them the other way round.
    EXPECT_EQ((Bytes(buf.begin() + 16, buf.begin() + 28)),
              (Bytes{0, 0, 0, 68, 0, 0, 0x10, 0x01, 0, 0, 0x01, 0x01}))
        << "length, TSN, HSN";
    EXPECT_EQ((Bytes(buf.begin() + 40, buf.begin() + 56)),
              (Bytes{0, 0, 0, 44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30}));
    // The buffer was filled with 0xEE beforehand, so zeros here can only come from build.
    EXPECT_EQ(buf[86], 0);
    EXPECT_EQ(buf[87], 0) << "padding written as zeros";
    EXPECT_EQ(cmd.build(buf.data(), 87), 0u) << "a frame that does not fit is not built";

    // Ending a session is a bare token, not a method call: 56 header bytes and one payload byte,
    // padded to 60.
    CCmdEndSession end(257, 5, 0x07FE);
    ASSERT_EQ(end.build(buf.data(), buf.size()), 60u);
    EXPECT_EQ(buf[56], 0xFA);
}

TEST(OpalFrames, RepliesAreBoundedByTheBufferTheyCameIn) {
    // SyncSession: F8 SMUID SyncSession F0 HSN TSN F1 F9 F0 00 00 00 F1.
    Bytes sync{0xF8, 0xA8, 0,    0,    0,    0,    0,    0,    0,    0xFF, 0xA8,
               0,    0,    0,    0,    0,    0,    0xFF, 0x03, 0xF0, 0x82, 0x01,
               0x01, 0x82, 0x01, 0x01, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
    const Bytes frame = reply_frame(sync);
    COpalSessionResp session(frame.data(), frame.size());
    EXPECT_EQ(session.status(), 0u);
    ASSERT_TRUE(session.tsn());
    EXPECT_EQ(*session.tsn(), 257u) << "the TPer's number, even when it equals the host's";

    // Replaces the TSN atom, bytes 23 to 25, with a nine-byte integer. Its value, 0x1001, would
    // fit easily, but value() covers integers of up to 8 bytes, so the reply must yield no session
    // number.
    Bytes nine = sync;
    nine.erase(nine.begin() + 23, nine.begin() + 26);
    nine.insert(nine.begin() + 23, {0x89, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01});
    const Bytes nine_frame = reply_frame(nine);
    EXPECT_FALSE(COpalSessionResp(nine_frame.data(), nine_frame.size()).tsn());

    // The ComPacket length claims 65536 bytes more than the buffer holds. The reply is rejected as
    // a whole, although its payload is complete and well formed.
    const Bytes beyond = reply_frame(sync, 0x10000);
    EXPECT_EQ(COpalSessionResp(beyond.data(), beyond.size()).status(), kOpalStatusFail);

    // An ordinary method reply has no call token or UIDs: a result list, end of data and the
    // status list.
    const Bytes set_ok = reply_frame({0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
    EXPECT_EQ(COpalMethodResp(set_ok.data(), set_ok.size()).status(), 0u);
    // The result list is complete, but end of data and status are absent. Results without a status
    // must not be handed out.
    const Bytes no_end = reply_frame({0xF0, 0xF1});
    COpalMethodResp cut(no_end.data(), no_end.size());
    EXPECT_EQ(cut.status(), kOpalStatusFail);
    EXPECT_TRUE(cut.results.items.empty());
}

// Runs f on a thread with a small stack, as deep recursion would overflow it.
void on_small_stack(const std::function<void()>& f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    // pthread_create takes a void*, hence the const_cast; the thread function casts back to const
    // and doesn't modify f. Passing f's address is valid because the join below keeps this frame
    // alive until the thread ends.
    ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// Counts lists and named values, the outermost included. Atoms have token_pair 0 and add nothing,
// so a list holding a pair with an atom value has depth 2 and an empty list depth 1.
size_t depth_of(const COpalData& element) {
    size_t below = 0;
    if (auto* list = dynamic_cast<const COpalList*>(&element))
        for (const auto& item : list->items) below = std::max(below, depth_of(*item));
    if (auto* pair = dynamic_cast<const COpalNamePair*>(&element); pair && pair->value)
        below = depth_of(*pair->value);
    return element.token_pair != 0 ? below + 1 : below;
}

// A reply nested deeper than any this system reads is no answer, and decoding it takes a
// bounded stack: a TPer's 4096 bytes of list starts (or of name starts) would otherwise
// recurse thousands of levels. Replies nested within the bound decode as before.
TEST(OpalTokens, NestingIsBounded) {
    struct Case {
        const char* name;
        Bytes stream;
    };
    const Bytes lists(4096, 0xF0);
    // F2 01 opens a named value and supplies its name, so whatever follows is its value, one level
    // deeper. 4096 bytes give 2048 levels this way; the alternating stream reaches 2730 with 1365
    // groups of three bytes.
    Bytes names;
    while (names.size() + 2 <= 4096) names.insert(names.end(), {0xF2, 0x01});
    Bytes alternating;
    while (alternating.size() + 3 <= 4096)
        alternating.insert(alternating.end(), {0xF0, 0xF2, 0x01});
    const Case cases[] = {{"lists", lists}, {"names", names}, {"alternating", alternating}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All decoding happens on the small stack, so unbounded recursion would crash the test
        // instead of passing unnoticed on a large one.
        on_small_stack([&] {
            COpalList list;
            list.decode(c.stream.data(), c.stream.size());
            EXPECT_LE(depth_of(list), kOpalMaxNesting);

            Bytes reply(c.stream.begin(), c.stream.begin() + 4000);
            const Bytes frame = reply_frame(reply);
            COpalMethodResp method(frame.data(), frame.size());
            EXPECT_EQ(method.status(), kOpalStatusFail);
            EXPECT_TRUE(method.results.items.empty());

            Bytes call{0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0,    0xFF,
                       0xA8, 0,    0, 0, 0, 0, 0, 0, 0xFF, 0x03};
            call.insert(call.end(), reply.begin(), reply.end());
            const Bytes session_frame = reply_frame(call);
            EXPECT_EQ(COpalSessionResp(session_frame.data(), session_frame.size()).status(),
                      kOpalStatusFail);
        });
    }

    // Results nested to the bound are read whole.
    Bytes nested;
    // Fifteen lists around one named value make exactly 16 levels, the last depth still decoded.
    // The atoms inside the pair don't count.
    for (size_t i = 0; i + 1 < kOpalMaxNesting; ++i) nested.push_back(0xF0);
    nested.insert(nested.end(), {0xF2, 0x03, 0x01, 0xF3});
    for (size_t i = 0; i + 1 < kOpalMaxNesting; ++i) nested.push_back(0xF1);
    nested.insert(nested.end(), {0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1});
    const Bytes frame = reply_frame(nested);
    COpalMethodResp method(frame.data(), frame.size());
    EXPECT_EQ(method.status(), 0u);
    EXPECT_EQ(depth_of(method.results), kOpalMaxNesting);
}

std::string hex(const Bytes& b) {
    std::string s;
    char two[3];
    for (uint8_t v : b) std::snprintf(two, sizeof two, "%02x", v), s += two;
    return s;
}

// The expected values are the PBKDF2-HMAC-SHA1 vectors. The 25-byte case needs a second 20-byte
// hash block, and the last one has zero bytes inside password and salt, so its strings are built
// with explicit lengths; otherwise they would end at the zero.
TEST(OpalCredential, Rfc6070Vectors) {
    struct Case {
        std::string password, salt;
        uint32_t iterations;
        size_t length;
        const char* hex;
    } cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    COpalPwdHashOpenSSL hasher;
    for (const Case& c : cases) {
        Bytes out(c.length);
        ASSERT_EQ(
            hasher.hash(reinterpret_cast<const uint8_t*>(c.password.data()), c.password.size(),
                        c.iterations, reinterpret_cast<const uint8_t*>(c.salt.data()),
                        c.salt.size(), out.data(), out.size()),
            0);
        EXPECT_EQ(hex(out), c.hex) << c.iterations;
    }
    // The vector overload sizes an empty output itself, to 32 bytes, the most a COpalDataAtom can
    // carry.
    Bytes grown;
    EXPECT_EQ(hasher.hash(Bytes{'k'}, 1, Bytes{'s'}, grown), 0);
    EXPECT_EQ(grown.size(), 32u);
}

}  // namespace
