// pastlink.so as an old program meets it: this program was linked against a
// stand-in of the older runtime that is empty at run time, so its references
// to the older runtime's names bind only because pastlink.so is preloaded, and
// its strcpy calls (not inlined: -fno-builtin) reach pastlink.so's strcpy.

#include "child.h"
#include "old_runtime.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/platform/x86.h>
#include <unistd.h>
#include <vector>

namespace {

TEST(OldRuntime, AllocatesAndReleasesThroughBothPairs)
{
    for (size_t size : {0u, 1u, 24u, 4096u, 1u << 20}) {
        auto *object = static_cast<unsigned char *>(old_new(size));
        auto *array = static_cast<unsigned char *>(old_vec_new(size));
        if (size > 0) {
            ASSERT_NE(nullptr, object);
            ASSERT_NE(nullptr, array);
            memset(object, 0xa5, size);
            memset(array, 0x5a, size);
            EXPECT_EQ(0xa5, object[size - 1]);
            EXPECT_EQ(0x5a, array[size - 1]);
        }
        old_delete(object);
        old_vec_delete(array);
    }
}

TEST(OldRuntime, ReleaseOfNullDoesNothing)
{
    old_delete(nullptr);
    old_vec_delete(nullptr);
}

TEST(OldRuntime, ASizeThatCannotBeServedGivesNull)
{
    for (size_t size : {SIZE_MAX, SIZE_MAX / 2 + 1}) {
        EXPECT_EQ(nullptr, old_new(size));
        EXPECT_EQ(nullptr, old_vec_new(size));
    }
}

int handler_calls = 0;
void count_call() { ++handler_calls; }

TEST(OldRuntime, TheHandlerSetterRecordsNothingAndAnswersNull)
{
    EXPECT_EQ(nullptr, old_set_new_handler(count_call));
    EXPECT_EQ(nullptr, old_set_new_handler(count_call));
    EXPECT_EQ(nullptr, old_set_new_handler(nullptr));
    EXPECT_EQ(nullptr, old_new(SIZE_MAX));
    EXPECT_EQ(0, handler_calls);
}

TEST(OldRuntime, PlacementReturnsItsPlaceWhateverTheSize)
{
    char place[8] = "kept";
    for (size_t size : std::initializer_list<size_t>{0, 8, size_t{1} << 30, SIZE_MAX}) {
        EXPECT_EQ(place, old_placement_new(size, place));
        EXPECT_EQ(nullptr, old_placement_new(size, nullptr));
    }
    EXPECT_STREQ("kept", place);
}

// ---------------------------------------------------------------------------
// strcpy

TEST(Strcpy, TheHostsStrcpyIsPastlinks)
{
    void *pastlink = dlopen("pastlink.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, pastlink) << "pastlink.so is not preloaded";
    EXPECT_EQ(dlsym(pastlink, "strcpy"), reinterpret_cast<void *>(&strcpy));
}

// strcpy is chosen without the loader's help: a host library bound at load
// would otherwise have the loader complain, on every start.
TEST(Strcpy, TheLoaderSaysNothingToAHostLibraryBoundAtLoad)
{
    const char *preload = getenv("LD_PRELOAD");
    ASSERT_NE(nullptr, preload);
    for (const char *bind_now : {(const char *)nullptr, "1"}) {
        test::child_result host = test::run({STRCPY_HOST}, {{"LD_PRELOAD", preload}, {"LD_BIND_NOW", bind_now}});
        EXPECT_EQ(0, host.exit_code) << "LD_BIND_NOW " << (bind_now ? bind_now : "unset");
        EXPECT_EQ("", host.err) << "LD_BIND_NOW " << (bind_now ? bind_now : "unset");
    }
}

// STRCPY_METHOD=avx2 names the method a run is for (the others are chosen
// by masking CPU features: tests/CMakeLists.txt); a CPU without AVX2 cannot
// run it, so the run is skipped there, not passed on another method.
// STRCPY_CPU names the emulated CPU model a run is for, asked of qemu-user
// with -cpu or QEMU_CPU; where nothing emulates that model (QEMU_CPU is
// read by qemu-user alone, and a kernel that runs the program itself runs
// it on this CPU), the run is skipped, not passed on another CPU.
bool is_cpu(const char *model)
{
    bool sse2 = CPU_FEATURE_ACTIVE(SSE2), avx = CPU_FEATURE_ACTIVE(AVX), avx2 = CPU_FEATURE_ACTIVE(AVX2);
    if (strcmp(model, "pentium3") == 0)
        return !sse2;
    if (strcmp(model, "core2duo") == 0)
        return sse2 && !avx;
    if (strcmp(model, "Haswell") == 0)
        return avx2;
    return false;
}

class method_present : public ::testing::Environment {
    void SetUp() override
    {
        const char *method = getenv("STRCPY_METHOD");
        if (method != nullptr && strcmp(method, "avx2") == 0 && !CPU_FEATURE_ACTIVE(AVX2))
            GTEST_SKIP() << "this CPU has no AVX2";
        const char *cpu = getenv("STRCPY_CPU");
        if (cpu == nullptr)
            return;
        // The model is this program's alone: the programs it starts run on
        // the emulator's own, as under qemu-i386 -cpu.
        unsetenv("QEMU_CPU");
        if (!is_cpu(cpu))
            GTEST_SKIP() << "not on an emulated " << cpu << ": 32-bit x86 programs do not run under qemu-user here, "
                         << "and no qemu-i386 was found when the tests were configured";
    }
};
[[maybe_unused]] ::testing::Environment *const method_check = ::testing::AddGlobalTestEnvironment(new method_present);

// Fills with non-zero bytes, in a pattern that differs from call to call.
void fill_text(char *from, char *to)
{
    static unsigned seed = 0;
    ++seed;
    unsigned value = seed;
    for (char *at = from; at < to; ++at, value += 131)
        *at = static_cast<char>(1 + value % 255);
}

// Copies a text of `length` at `source` to `destination` within `buffer`,
// both by strcpy and by a memmove of length + 1 on a twin of the buffer, and
// expects the two buffers to end up alike, byte for byte, in the stretch both
// ends touch and `margin` bytes either side of it.
void expect_like_memmove(std::vector<char> &buffer, size_t source, size_t destination, size_t length,
                         size_t margin = 64)
{
    size_t from = std::min(source, destination), to = std::max(source, destination) + length + 1;
    from = from > margin ? from - margin : 0;
    to = std::min(to + margin, buffer.size());
    static std::vector<char> reference;
    reference.resize(buffer.size());
    fill_text(&buffer[from], &buffer[to]);
    buffer[source + length] = '\0';
    std::copy(&buffer[from], &buffer[to], &reference[from]);
    memmove(&reference[destination], &reference[source], length + 1);

    char *result = strcpy(&buffer[destination], &buffer[source]);
    ASSERT_EQ(&buffer[destination], result);
    ASSERT_TRUE(std::equal(&buffer[from], &buffer[to], &reference[from]))
        << "length " << length << ", source at " << source << ", destination at " << destination;
}

// Texts short enough to be moved from registers, and long enough to be
// copied block by block, at every alignment of a 32-byte block, shifted by
// every distance up to 161 bytes and to just past their own end.
TEST(Strcpy, EveryOverlapLeavesTheSourceTextAsItWas)
{
    const int most = 160;
    std::vector<int> lengths;
    for (int length = 0; length <= 320; ++length)
        lengths.push_back(length);
    for (int length : {383, 384, 385, 511, 512, 513, 777, 1029, 4095, 4096})
        lengths.push_back(length);
    std::vector<char> buffer(4 * 4096 + 4 * most);
    for (int length : lengths)
        for (int alignment = 0; alignment < 32; ++alignment) {
            std::vector<int> distances = {-length - 2, -length - 1, -length, length, length + 1, length + 2};
            for (int distance = -most - 1; distance <= most + 1; ++distance)
                distances.push_back(distance);
            for (int distance : distances) {
                size_t source = 4096 + 2 * most + alignment;
                expect_like_memmove(buffer, source, source + distance, length);
                if (HasFatalFailure())
                    return;
            }
        }
}

TEST(Strcpy, LongTextsShiftedBothWaysNearAndFar)
{
    const size_t mebibyte = 1 << 20;
    for (size_t length : {size_t{16383}, size_t{16384}, mebibyte - 1, mebibyte + 13, 3 * mebibyte + 5}) {
        std::vector<char> buffer(2 * length + 64);
        for (size_t distance : {size_t{1}, size_t{7}, size_t{64}, size_t{4096 + 3}, length / 2, length + 9}) {
            size_t low = 16 + 1, high = low + distance;
            expect_like_memmove(buffer, high, low, length);
            expect_like_memmove(buffer, low, high, length);
            if (HasFatalFailure())
                return;
        }
    }
}

// Two readable pages between two unreadable ones.
struct guarded_pages {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    char *mapping = static_cast<char *>(
        mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    char *start = mapping + page, *guard = start + 2 * page;

    guarded_pages()
    {
        mprotect(mapping, page, PROT_NONE);
        mprotect(guard, page, PROT_NONE);
    }
    ~guarded_pages() { munmap(mapping, 4 * page); }
};

// Copies the text of `length` that ends at `source_end` so that it ends at
// `destination_end`, and checks the copy.
void expect_copied(char *source_end, char *destination_end, size_t length)
{
    char *source = source_end - length - 1, *destination = destination_end - length - 1;
    source[length] = '\0';
    std::vector<char> text(source, source_end);
    ASSERT_EQ(destination, strcpy(destination, source));
    ASSERT_TRUE(std::equal(text.begin(), text.end(), destination))
        << "length " << length << ", moved by " << destination_end - source_end;
}

// Any read or write past the page holding the terminator faults.
TEST(Strcpy, NothingIsTouchedPastTheTerminatorsPage)
{
    guarded_pages one, other;
    // Texts that start `room` bytes before the guard, the terminator anywhere
    // up to it, copied to end at the other guard.
    for (size_t room = 1; room <= 200; ++room) {
        for (size_t length = 0; length < room; ++length) {
            fill_text(one.guard - room, one.guard);
            expect_copied(one.guard - room + length + 1, other.guard, length);
        }
        if (HasFatalFailure())
            return;
    }
    // Texts copied block by block, the terminator up to 70 bytes before the
    // guard.
    const size_t long_lengths[] = {255, 256, 257, 287, 288, 300, 511, 512, 513, 1500};
    for (size_t length : long_lengths) {
        for (size_t gap = 0; gap < 70; ++gap) {
            fill_text(one.guard - gap - length - 1, one.guard);
            expect_copied(one.guard - gap, other.guard, length);
        }
        if (HasFatalFailure())
            return;
    }
    // Overlapping, the source or the destination ending at the guard.
    std::vector<size_t> lengths(long_lengths, std::end(long_lengths));
    for (size_t length = 0; length <= 200; ++length)
        lengths.push_back(length);
    for (size_t length : lengths) {
        for (ptrdiff_t shift : {1, 3, 8, 17, 31, 32, 33, 64, 100}) {
            fill_text(one.start, one.guard);
            expect_copied(one.guard - shift, one.guard, length);
            fill_text(one.start, one.guard);
            expect_copied(one.guard, one.guard - shift, length);
        }
        if (HasFatalFailure())
            return;
    }
}

// A text right after another's terminator, of bytes 1 and 0x81 (those a
// zero's borrow would mark as zeros), anywhere in its aligned word and near
// its page's end as well as far from it: the copy stops at its own end only.
TEST(Strcpy, TextsRightAfterAnotherEndAreCopiedWhole)
{
    guarded_pages one, other;
    for (size_t room : {1001, 1000, 259, 99, 70, 63, 61, 40, 7}) {
        for (size_t length = 0; length < room && length <= 600; ++length) {
            char *source = one.guard - room;
            fill_text(one.start, one.guard);
            source[-1] = '\0';
            for (size_t at = 0; at < length; ++at)
                source[at] = at % 3 == 1 ? '\x81' : '\x01';
            expect_copied(source + length + 1, other.guard - (length % 7), length);
        }
        if (HasFatalFailure())
            return;
    }
}

// A long text that starts within the first look's 64 bytes (and the words
// method's short texts) of its page's end and runs on into the next page:
// the look in aligned blocks near the page's end hands the text on to the
// rest of the copy, which must take it up where the look stopped.
TEST(Strcpy, TextsFromNearAPagesEndIntoTheNextAreCopiedWhole)
{
    guarded_pages one, other;
    for (size_t room = 1; room <= 96; ++room) {
        for (size_t past : {0, 1, 2, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000, 4000}) {
            size_t length = room + past;
            char *source = one.start + one.page - room;
            fill_text(one.start, one.guard);
            expect_copied(source + length + 1, other.guard - length % 7, length);
        }
        if (HasFatalFailure())
            return;
    }
}

// A text whose source starts right after an unreadable page: nothing before
// the source may be read (blocks are read aligned, or from the source's own
// start), whatever the text's length and wherever the destination lies,
// including across a page's end.
TEST(Strcpy, NothingIsReadBeforeTheSourcesPage)
{
    guarded_pages one, other;
    std::vector<size_t> lengths = {257, 300, 1500, 4095};
    for (size_t length = 0; length <= 70; ++length)
        lengths.push_back(length);
    for (size_t length : lengths) {
        for (size_t shift = 0; shift < 64; ++shift) {
            fill_text(one.start, one.start + length);
            char *destination = other.start + other.page - length / 2 + shift;
            expect_copied(one.start + length + 1, destination + length + 1, length);
        }
        if (HasFatalFailure())
            return;
    }
}

} // namespace
