// DataAny against a plain vector model: every case runs a list of operations
// and compares each answer and the final contents.
#include "scopecore/storage/data_any.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using scopecore::storage::DataAny;

namespace {

// InsertZeros calls Insert with a null source. Clear uses neither at nor count.
enum class Op { Write, Insert, InsertZeros, Delete, Read, Clear };

// One call on DataAny together with the value it must return.
struct Step {
    Op op;
    int64_t at;
    std::vector<int32_t> values;  // written / inserted, or expected from a read
    int64_t count;                // for Delete, Read and InsertZeros
    // answer is the element count the call handled, or -1 when the call is refused.
    int64_t answer;
};

// reserve goes to the constructor. contents is what the whole block must hold once every step has
// run.
struct Case {
    std::string name;
    int64_t reserve;
    std::vector<Step> steps;
    std::vector<int32_t> contents;
};

// Reads the whole block in one call, and that call must report the full length. An empty block is
// not read at all.
std::vector<int32_t> contentsOf(DataAny& data) {
    std::vector<int32_t> out(static_cast<size_t>(data.GetLength()));
    if (!out.empty()) {
        EXPECT_EQ(data.Read(out.data(), 0, data.GetLength()), data.GetLength());
    }
    return out;
}

}  // namespace

// Notable cases in the table. A write may start at most at the current length: writing at 2 when
// the length is 1 answers -1 and leaves no gap. A delete of 10 from index 3 of 5 elements removes
// only the 2 that exist. A read is cut at the end, and a read at the length answers 0. Every
// negative index or count answers -1 and changes nothing. Insert at the length appends, and insert
// past it is refused.
TEST(DataAny, OperationsMatchAVectorModel) {
    const std::vector<Case> cases = {
        {"appends grow the block",
         2,
         {{Op::Write, 0, {1, 2, 3}, 0, 3}, {Op::Write, 3, {4, 5, 6, 7}, 0, 4}},
         {1, 2, 3, 4, 5, 6, 7}},
        {"overwrite inside",
         0,
         {{Op::Write, 0, {1, 2, 3, 4}, 0, 4}, {Op::Write, 1, {9, 9}, 0, 2}},
         {1, 9, 9, 4}},
        {"overwrite that runs past the end extends",
         1,
         {{Op::Write, 0, {1, 2}, 0, 2}, {Op::Write, 1, {7, 8, 9}, 0, 3}},
         {1, 7, 8, 9}},
        {"write past the end leaves no gap",
         4,
         {{Op::Write, 0, {1}, 0, 1}, {Op::Write, 2, {5}, 0, -1}},
         {1}},
        {"insert at start, middle and end",
         0,
         {{Op::Write, 0, {1, 2, 3}, 0, 3},
          {Op::Insert, 0, {10}, 0, 1},
          {Op::Insert, 2, {20, 21}, 0, 2},
          {Op::Insert, 6, {30}, 0, 1}},
         {10, 1, 20, 21, 2, 3, 30}},
        {"insert without a buffer leaves zeros",
         8,
         {{Op::Write, 0, {1, 2}, 0, 2}, {Op::InsertZeros, 1, {}, 3, 3}},
         {1, 0, 0, 0, 2}},
        {"insert past the end is refused",
         8,
         {{Op::Write, 0, {1, 2}, 0, 2}, {Op::Insert, 3, {9}, 0, -1}},
         {1, 2}},
        {"insert in place after a growth with reserve",
         10,
         {{Op::Write, 0, {1, 2, 3}, 0, 3}, {Op::Insert, 1, {7, 8}, 0, 2}},
         {1, 7, 8, 2, 3}},
        {"delete from the middle",
         0,
         {{Op::Write, 0, {1, 2, 3, 4, 5}, 0, 5}, {Op::Delete, 1, {}, 2, 2}},
         {1, 4, 5}},
        {"delete past the tail is cut",
         0,
         {{Op::Write, 0, {1, 2, 3, 4, 5}, 0, 5}, {Op::Delete, 3, {}, 10, 2}},
         {1, 2, 3}},
        {"delete at or past the end removes nothing",
         0,
         {{Op::Write, 0, {1, 2}, 0, 2}, {Op::Delete, 2, {}, 1, 0}},
         {1, 2}},
        {"read is cut at the end",
         0,
         {{Op::Write, 0, {1, 2, 3}, 0, 3}, {Op::Read, 1, {2, 3}, 5, 2}, {Op::Read, 3, {}, 1, 0}},
         {1, 2, 3}},
        {"negative arguments are refused",
         0,
         {{Op::Write, 0, {1, 2}, 0, 2},
          {Op::Write, -1, {5}, 0, -1},
          {Op::Insert, -1, {5}, 0, -1},
          {Op::Delete, -1, {}, 1, -1},
          {Op::Delete, 0, {}, -1, -1},
          {Op::Read, -1, {}, 1, -1},
          {Op::Read, 0, {}, -1, -1}},
         {1, 2}},
        {"clear empties",
         3,
         {{Op::Write, 0, {1, 2}, 0, 2}, {Op::Clear, 0, {}, 0, 0}, {Op::Write, 0, {7}, 0, 1}},
         {7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new block of 4-byte elements with the case's reserve.
        DataAny data(sizeof(int32_t), c.reserve);
        for (const Step& s : c.steps) {
            switch (s.op) {
                case Op::Write:
                    EXPECT_EQ(
                        data.Write(s.values.data(), s.at, static_cast<int64_t>(s.values.size())),
                        s.answer);
                    break;
                case Op::Insert:
                    EXPECT_EQ(
                        data.Insert(s.values.data(), s.at, static_cast<int64_t>(s.values.size())),
                        s.answer);
                    break;
                case Op::InsertZeros:
                    EXPECT_EQ(data.Insert(nullptr, s.at, s.count), s.answer);
                    break;
                case Op::Delete:
                    EXPECT_EQ(data.Delete(s.at, s.count), s.answer);
                    break;
                case Op::Read: {
                    // The buffer is prefilled with -7 so that slots Read did not fill are visible.
                    // Clamping at 0 stops a negative count from becoming a huge size_t.
                    std::vector<int32_t> got(static_cast<size_t>(std::max<int64_t>(s.count, 0)),
                                             -7);
                    EXPECT_EQ(data.Read(got.data(), s.at, s.count), s.answer);
                    // Only the first answer elements are compared. An answer of 0 or -1 leaves
                    // nothing to check.
                    if (s.answer > 0) {
                        got.resize(static_cast<size_t>(s.answer));
                        EXPECT_EQ(got, s.values);
                    }
                    break;
                }
                case Op::Clear:
                    EXPECT_EQ(data.Clear(), s.answer);
                    break;
            }
        }
        EXPECT_EQ(contentsOf(data), c.contents);
    }
}

// With a reserve of 100, the first growth to hold 3 elements allocates 3 + 100 = 103 elements.
TEST(DataAny, GrowthAllocatesTheReserveBeyondTheCount) {
    DataAny data(8, 100);
    const double v[3] = {1, 2, 3};
    ASSERT_EQ(data.Write(v, 0, 3), 3);
    EXPECT_EQ(data.GetAllocated(), 103);
    // Filling the reserve does not reallocate: the block stays where it is.
    const uint8_t* block = data.GetBuffer();
    // Each append writes one element at the current length. After 100 of them the length is 103,
    // exactly the allocated size.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(data.Write(v, data.GetLength(), 1), 1);
    EXPECT_EQ(data.GetBuffer(), block);
    EXPECT_EQ(data.GetLength(), 103);
}

// 2000 random inserts and deletes are compared with a std::vector. The fixed seed makes every run
// take the same path.
TEST(DataAny, ManyInsertsAndDeletesKeepTheOrder) {
    DataAny data(sizeof(int32_t), 0);
    std::vector<int32_t> model;
    uint32_t seed = 12345;
    // A linear congruential step whose uint32_t arithmetic wraps modulo 2^32, giving the same
    // sequence on every run.
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int32_t i = 0; i < 2000; ++i) {
        // at ranges over 0..size inclusive, so appends at the end occur, and deletes at the end
        // must remove nothing.
        const int64_t at = model.empty() ? 0 : next() % (model.size() + 1);
        if (next() % 4 == 0 && !model.empty()) {
            const int64_t n = 1 + next() % 3;
            // When at equals the model size, removed is 0 and Delete must answer 0.
            const int64_t removed = std::min<int64_t>(n, static_cast<int64_t>(model.size()) - at);
            ASSERT_EQ(data.Delete(at, n), std::max<int64_t>(removed, 0));
            if (removed > 0) model.erase(model.begin() + at, model.begin() + at + removed);
        } else {
            // Inserting the loop counter makes every element unique, so any misplaced element
            // shows up in the final comparison.
            ASSERT_EQ(data.Insert(&i, at, 1), 1);
            model.insert(model.begin() + at, i);
        }
    }
    EXPECT_EQ(contentsOf(data), model);
}

// A block created with element size 0 reports type 2. Its length and every operation answer -1,
// even with a reserve given.
TEST(DataAny, ZeroElementSizeAnswersMinusOneEverywhere) {
    DataAny data(0, 10);
    int32_t v = 1;
    EXPECT_EQ(data.GetType(), 2);
    EXPECT_EQ(data.GetDataSize(), 0);
    EXPECT_EQ(data.GetLength(), -1);
    EXPECT_EQ(data.Clear(), -1);
    EXPECT_EQ(data.Write(&v, 0, 1), -1);
    EXPECT_EQ(data.Insert(&v, 0, 1), -1);
    EXPECT_EQ(data.Read(&v, 0, 1), -1);
    EXPECT_EQ(data.Delete(0, 1), -1);
}

// 2^60 elements of 8 bytes is 2^63 bytes, which no int64_t can hold. The insert must fail and
// leave the one stored element readable.
TEST(DataAny, HugeRequestsFailWithoutChangingAnything) {
    DataAny data(8, 0);
    const double v = 1;
    ASSERT_EQ(data.Write(&v, 0, 1), 1);
    EXPECT_EQ(data.Insert(nullptr, 0, int64_t{1} << 60), -1);
    EXPECT_EQ(data.GetLength(), 1);
    double back = 0;
    EXPECT_EQ(data.Read(&back, 0, 1), 1);
    EXPECT_EQ(back, 1);
}
