// The streams are built token by token; the builder writes the decoded data
// beside them byte by byte from the nibble table, so a valid stream's
// expected data never comes from a decoder under test.
#include "stream_table.h"

#include <gtest/gtest.h>

#include <string_view>

#include "nibble_table.h"

namespace testkit {

namespace {

class Builder {
public:
    Builder& Run(const Bytes& literals)
    {
        stream_ = Cat(stream_, LiteralRun(literals));
        decoded_ = Cat(decoded_, literals);
        return *this;
    }
    Builder& Run(std::string_view literals) { return Run(Str(literals)); }
    // A match; on a valid stream the copy is made byte by byte, as the
    // format defines it (an overlapping match repeats its own output).
    Builder& Match(uint32_t distance, uint32_t nibble, size_t times = 1)
    {
        for (size_t t = 0; t < times; t++) {
            stream_ = Cat(stream_, MatchToken(distance, nibble));
            for (uint32_t j = 0; j < simple::kNibbleMatchLength[nibble]; j++)
                if (distance >= 1 && distance <= decoded_.size())
                    decoded_.push_back(decoded_[decoded_.size() - distance]);
        }
        return *this;
    }
    // Bytes that are not a whole token of the builder's: a broken tail.
    Builder& Raw(const Bytes& bytes)
    {
        stream_ = Cat(stream_, bytes);
        return *this;
    }
    size_t Size() const { return stream_.size(); }
    operator Bytes() const { return stream_; }
    ValidStream Named(std::string name) const { return {std::move(name), stream_, decoded_}; }

private:
    Bytes stream_, decoded_;
};

const Bytes kOneToEight = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kOneToSeven = {1, 2, 3, 4, 5, 6, 7};

// 8 literals, then `times` 24-byte matches at distance 8: 12 bytes out per
// stream byte, long enough for the block decoders' fast blocks.
Builder Expanding(size_t times)
{
    Builder b;
    b.Run("repeated").Match(8, KESTRUVAN_NIBBLE_SHORT_MAXLONG, times);
    return b;
}

std::vector<ValidStream> MakeValid()
{
    std::vector<ValidStream> v;
    v.push_back(Builder().Named("empty"));
    v.push_back(Builder().Run("").Run("").Run("").Named("zero_bytes_only"));
    v.push_back(Builder().Run("abcd").Match(4, 1).Named("abcd_twice"));
    v.push_back(Builder().Run("abcd").Match(4, 1).Match(8, 1).Named("distance_equals_produced"));
    v.push_back(Builder().Run(kOneToEight).Match(8, 4).Named("overlap_at_distance_8"));
    v.push_back(Builder().Run({1, 2, 3, 4}).Match(4, 1).Run("").Named("length_4_at_distance_4"));
    v.push_back(Builder().Run(Letters(15)).Named("run_of_15"));
    v.push_back(Builder().Run("abcd").Run("").Run("abcd").Named("empty_run_between"));
    v.push_back(Builder().Run(Letters(15)).Run("P").Match(16, 4).Named("maxlong_distance_16"));
    v.push_back(Builder().Run(Letters(8)).Match(8, 4).Named("maxlong_distance_8"));
    v.push_back(
        Builder().Run("01234567").Match(8, 4).Match(8, 4).Named("maxlong_at_distance_8_twice"));
    v.push_back(Builder()
                    .Run("")
                    .Run("abcdefghijklmno")
                    .Run("")
                    .Run("")
                    .Named("empty_runs_around_a_run_of_15"));
    {
        Builder b;
        b.Run("abcdefgh").Match(8, 1);
        for (char c : std::string_view("zyxwvuts"))
            b.Run(std::string_view(&c, 1));
        v.push_back(b.Named("match_then_runs_of_one"));
    }
    {
        Builder b;
        b.Run("abcdefgh").Match(8, 4);
        for (int i = 0; i < 20; i++)
            b.Run("");
        v.push_back(b.Named("match_then_empty_runs"));
    }
    // The two ends that read furthest past the stream: a final run of one
    // literal (15 bytes past) and a final zero byte (16 past).
    v.push_back(Builder().Run(Letters(8)).Match(8, 4).Run("!").Named("ends_in_run_of_one"));
    v.push_back(Builder()
                    .Run(Letters(8))
                    .Match(8, KESTRUVAN_NIBBLE_MEDIUM_MAXLONG)
                    .Run("")
                    .Named("ends_in_zero_byte"));
    {
        // All fifteen match kinds at the overlap distance 8 and at 24 (past
        // every length), then a final 4-byte match.
        Builder b;
        b.Run(Letters(15)).Run(Letters(9, 'P'));
        for (uint32_t nibble = 1; nibble < 16; nibble++)
            b.Match(8, nibble).Match(24, nibble);
        b.Run("").Run("xyz").Match(24, KESTRUVAN_NIBBLE_LONG_LONG);
        v.push_back(b.Named("every_nibble"));
    }
    {
        // 3- and 4-byte tokens at distances beyond the 2-byte tokens' 4,095.
        Builder b = Expanding(1700);
        b.Match(5000, KESTRUVAN_NIBBLE_MEDIUM_TINY).Match(40000, KESTRUVAN_NIBBLE_MEDIUM_LONG);
        b.Match(5000, KESTRUVAN_NIBBLE_LONG_TINY).Match(40000, KESTRUVAN_NIBBLE_LONG_MAXLONG);
        b.Match(4096, KESTRUVAN_NIBBLE_MEDIUM_MAXLONG).Match(40800, KESTRUVAN_NIBBLE_LONG_LONG);
        v.push_back(b.Named("far_matches"));
    }
    // Three blocks of the block decoders and more, at 12 bytes a byte.
    v.push_back(Expanding(6000).Run("end").Named("many_blocks"));
    return v;
}

std::vector<BrokenStream> MakeBroken()
{
    using K = Kestruvan_Status;
    const K zero = KESTRUVAN_ERROR_DISTANCE_ZERO, far = KESTRUVAN_ERROR_DISTANCE_TOO_FAR,
            overlap = KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE, cut = KESTRUVAN_ERROR_TRUNCATED,
            large = KESTRUVAN_ERROR_TOO_LARGE;
    const Bytes abcd = Builder().Run("abcd");
    return {
        {"distance_zero", Cat(abcd, Bytes{0x01, 0x00}), zero, 5},
        {"distance_zero_long_token", Cat(abcd, Bytes{0x03, 0x00, 0x00, 0x00}), zero, 5},
        {"match_first", {0x41, 0x00}, far, 0},
        {"match_first_distance_1", MatchToken(1, 1), far, 0},
        {"distance_past_start", Cat(abcd, Bytes{0x51, 0x00}), far, 5},
        {"medium_token_past_start", Cat(abcd, Bytes{0x52, 0x00, 0x00}), far, 5},
        {"long_token_past_start", {0x10, 'a', 0x23, 0x00, 0x00, 0x00}, far, 2},
        {"longest_distance", Cat(abcd, Bytes{0xFC, 0xFF, 0xFF, 0xFF}), far, 5},
        {"longest_distance_after_15", Builder().Run("abcdefghijklmno").Match(0xFFFFFFF, 12), far,
         16},
        {"fault_after_good_tokens", Builder().Run("abcdefgh").Match(8, 4).Match(40, 1), far, 11},
        // Length 24 at distance 7 overlaps itself closer than the 8-byte moves allow.
        {"overlap_closer_than_8", Cat(Builder().Run(kOneToSeven), Bytes{0x74, 0x00}), overlap, 8},
        {"overlap_long_token", Cat(Builder().Run(kOneToSeven), Bytes{0x76, 0x00, 0x00}), overlap,
         8},
        {"overlap_length_5_distance_4", {0x40, 1, 2, 3, 4, 0x42, 0x00, 0x00}, overlap, 5},
        {"overlap_length_8_distance_4", Builder().Run("abcd").Match(4, 5), overlap, 5},
        {"short_token_cut", Cat(abcd, Bytes{0x41}), cut, 5},
        {"medium_token_cut", Cat(abcd, Bytes{0x42, 0x00}), cut, 5},
        {"medium_maxlong_token_cut", Cat(abcd, Bytes{0x48, 0x00}), cut, 5},
        {"long_token_cut", Cat(abcd, Bytes{0x43, 0x00, 0x00}), cut, 5},
        {"medium_token_cut_after_5", Cat(Builder().Run("abcde"), Bytes{0x52, 0x00}), cut, 6},
        {"long_token_cut_after_6", Cat(Builder().Run("abcdef"), Bytes{0x63, 0x00, 0x00}), cut, 7},
        {"run_cut", {0x40, 'a', 'b', 'c'}, cut, 0},
        {"run_cut_by_two", {0x40, 'a', 'b'}, cut, 0},
        {"run_of_15_cut", {0xF0, 'a'}, cut, 0},
        {"run_cut_after_match", Cat(abcd, Bytes{0x41, 0x00, 0x20, 'x'}), cut, 7},
        {"run_cut_after_empty_run", Cat(abcd, Bytes{0x41, 0x00, 0x00, 0x10}), cut, 8},
        // A fault inside the first block of a stream long enough for the
        // block decoders' fast blocks.
        {"distance_zero_in_a_long_stream",
         Expanding(1000).Raw({0x04, 0x00}).Match(8, KESTRUVAN_NIBBLE_SHORT_MAXLONG, 4000), zero,
         2009},
        {"run_beyond_limit", abcd, large, 0, 3},
        {"match_beyond_limit", Builder().Run("abcd").Match(4, 1), large, 5, 7},
    };
}

}  // namespace

const std::vector<ValidStream>& ValidStreams()
{
    static const std::vector<ValidStream> streams = MakeValid();
    return streams;
}

const std::vector<BrokenStream>& BrokenStreams()
{
    static const std::vector<BrokenStream> streams = MakeBroken();
    return streams;
}

Bytes ExpandingStream(size_t decodedSize)
{
    return Expanding(decodedSize > 8 ? (decodedSize - 8 + 23) / 24 : 0);
}

const ValidStream& Valid(const std::string& name)
{
    for (const ValidStream& s : ValidStreams())
        if (s.name == name)
            return s;
    ADD_FAILURE() << "no valid stream named " << name;
    return ValidStreams().front();
}

std::string ProgramReason(const BrokenStream& s)
{
    const char* why = "?";
    switch (s.status) {
    case KESTRUVAN_ERROR_DISTANCE_ZERO:
        why = "match with distance 0";
        break;
    case KESTRUVAN_ERROR_DISTANCE_TOO_FAR:
        why = "match reaching before the start of the data";
        break;
    case KESTRUVAN_ERROR_OVERLAP_TOO_CLOSE:
        why = "overlapping match closer than 8 bytes";
        break;
    case KESTRUVAN_ERROR_TRUNCATED:
        why = "token cut by the end of the stream";
        break;
    default:
        ADD_FAILURE() << s.name << ": no program reason for status " << s.status;
        break;
    }
    return std::string(why) + " at byte offset " + std::to_string(s.offset);
}

}  // namespace testkit
