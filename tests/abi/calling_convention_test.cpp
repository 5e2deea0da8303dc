// Every export of pastlink.so and tidfreeze.so entered as an i386 caller of
// any age may enter it: with %esp at 0, 4, 8 or 12 modulo 16 at the call (the
// ABI promised 4-byte alignment before it promised 16), through abi_enter
// (enter.S), which puts canaries in %ebx, %esi, %edi and %ebp. Each row
// checks the export's own result and the calling convention: those registers
// and %esp back as they went in, the direction flag clear. A row that faults
// is caught, and the table goes on, so a failure lists every row it
// concerns, grouped by stack position and kind.

#include "abi/enter.h"
#include "threads.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <setjmp.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// enter.S reads the record at these offsets.
static_assert(offsetof(abi_call, misalignment) == 4 && offsetof(abi_call, arguments) == 8 &&
              offsetof(abi_call, kept_in) == 20 && offsetof(abi_call, result) == 36 &&
              offsetof(abi_call, kept_out) == 40 && offsetof(abi_call, esp_at_call) == 56 &&
              offsetof(abi_call, esp_after) == 60 && offsetof(abi_call, flags_after) == 64);

namespace {

const uint32_t misalignments[] = {0, 4, 8, 12};

// ---------------------------------------------------------------------------
// Entering an export, a fault caught.

sigjmp_buf fault_exit;
volatile sig_atomic_t in_export = 0;

void on_fault(int sig)
{
    if (in_export)
        siglongjmp(fault_exit, sig);
    signal(sig, SIG_DFL);
    raise(sig);
}

// On a stack of their own, whatever the export left %esp as.
class fault_catcher : public ::testing::Environment {
    void SetUp() override
    {
        static char alternate[1 << 16];
        stack_t stack = {};
        stack.ss_sp = alternate;
        stack.ss_size = sizeof alternate;
        sigaltstack(&stack, nullptr);
        struct sigaction action = {};
        action.sa_handler = on_fault;
        action.sa_flags = SA_ONSTACK | SA_NODEFER;
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
            sigaction(sig, &action, nullptr);
    }
};
[[maybe_unused]] ::testing::Environment *const catcher = ::testing::AddGlobalTestEnvironment(new fault_catcher);

struct outcome {
    int fault = 0; // the signal the export raised, if it did
    abi_call call{};
};

// Calls `function` with `arguments` from %esp at `misalignment` modulo 16.
outcome enter(const void *function, uint32_t misalignment, std::initializer_list<uint32_t> arguments)
{
    static uint32_t serial = 0;
    ++serial;
    static outcome result;
    result = outcome{};
    result.call.function = function;
    result.call.misalignment = misalignment;
    std::copy(arguments.begin(), arguments.end(), result.call.arguments);
    const uint32_t canaries[4] = {0xeb000000 + serial, 0x51000000 + serial, 0xd1000000 + serial,
                                  0xbb000000 + serial};
    std::copy(canaries, canaries + 4, result.call.kept_in);
    in_export = 1;
    int fault = sigsetjmp(fault_exit, 1);
    if (fault == 0)
        abi_enter(&result.call);
    in_export = 0;
    result.fault = fault;
    return result;
}

template <typename Pointer>
uint32_t word(Pointer *pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// What the call broke of the calling convention: empty when nothing.
std::string convention_broken(const outcome &done)
{
    const abi_call &call = done.call;
    if (done.fault != 0)
        return std::string("fault (") + strsignal(done.fault) + ")";
    if (call.esp_at_call % 16 != call.misalignment)
        return "abi_enter called at the wrong %esp"; // the test's own fault
    static const char *const names[4] = {"%ebx", "%esi", "%edi", "%ebp"};
    for (int at = 0; at < 4; ++at)
        if (call.kept_out[at] != call.kept_in[at])
            return std::string(names[at]) + " not kept";
    if (call.esp_after != call.esp_at_call)
        return "%esp moved by " + std::to_string(int32_t(call.esp_after - call.esp_at_call));
    if (call.flags_after & (1u << 10))
        return "direction flag left set";
    return "";
}

// Failing rows, grouped by stack position and what went wrong, reported
// once per group with the lengths (or cases) it holds.
class failures {
    std::map<std::pair<uint32_t, std::string>, std::map<size_t, std::vector<std::string>>> groups;

public:
    void add(uint32_t misalignment, const std::string &what, size_t length, const std::string &layout)
    {
        groups[{misalignment, what}][length].push_back(layout);
    }

    void report(const char *export_name) const
    {
        for (const auto &[key, lengths] : groups) {
            std::string ranges, layouts;
            std::set<std::string> distinct;
            size_t rows = 0;
            for (auto at = lengths.begin(); at != lengths.end();) {
                size_t first = at->first, last = first;
                for (++at; at != lengths.end() && at->first == last + 1; ++at)
                    last = at->first;
                ranges += (ranges.empty() ? "" : ", ") + std::to_string(first) +
                          (last > first ? "-" + std::to_string(last) : "");
            }
            for (const auto &[length, where] : lengths) {
                rows += where.size();
                distinct.insert(where.begin(), where.end());
            }
            for (const std::string &where : distinct)
                if (layouts.size() < 60)
                    layouts += (layouts.empty() ? "" : ", ") + where;
            ADD_FAILURE() << export_name << " entered with %esp at " << key.first << " modulo 16: " << key.second
                          << " on " << rows << " rows; lengths (or cases) " << ranges << "; in "
                          << distinct.size() << " layouts (" << layouts
                          << (layouts.size() >= 60 ? ", ..." : "") << ")";
        }
    }
};

// An export of `library`, which must be preloaded.
const void *export_of(const char *library, const char *name)
{
    void *handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return nullptr;
    void *function = dlsym(handle, name);
    Dl_info info;
    if (function == nullptr || dladdr(function, &info) == 0 || strstr(info.dli_fname, library) == nullptr)
        return nullptr;
    return function;
}

const void *pastlink(const char *name)
{
    return export_of("pastlink.so", name);
}

// ---------------------------------------------------------------------------
// strcpy

// Four readable pages between two unreadable ones: texts cross from the
// first page into the second, copies from the third into the fourth.
struct text_pages {
    size_t page = (size_t)sysconf(_SC_PAGESIZE), size = 4 * page;
    char *mapping = static_cast<char *>(
        mmap(nullptr, size + 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    char *start = mapping + page;

    text_pages()
    {
        mprotect(mapping, page, PROT_NONE);
        mprotect(start + size, page, PROT_NONE);
    }
    ~text_pages() { munmap(mapping, size + 2 * page); }
};

struct layout {
    std::string name;
    size_t source, destination; // offsets into text_pages
};

// Source and destination apart, at every alignment of a 32-byte block;
// overlapping by shifts either way; and each starting near a page's end, so
// that the text crosses it (the methods' edge paths).
std::vector<layout> strcpy_layouts(size_t page)
{
    std::vector<layout> layouts;
    for (size_t align = 0; align < 32; ++align)
        layouts.push_back({"apart+" + std::to_string(align), 256 + align, 2 * page + 256 + (align * 11) % 32});
    for (size_t align : {0, 5, 16, 31})
        for (long shift : {-64, -33, -16, -7, -1, 1, 7, 16, 33, 64}) {
            size_t source = page / 2 + align;
            layouts.push_back({"d-s=" + std::to_string(shift) + "+" + std::to_string(align), source,
                               source + shift});
        }
    for (size_t before : {1, 3, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100})
        layouts.push_back(
            {"page-" + std::to_string(before), page - before, 3 * page - 1 - (before * 5) % 64});
    return layouts;
}

// Non-zero bytes, differing from call to call.
void fill_text(char *from, char *to)
{
    static unsigned seed = 0;
    unsigned value = ++seed;
    for (char *at = from; at < to; ++at, value += 131)
        *at = static_cast<char>(1 + value % 255);
}

// Texts of 0 to 300 bytes take every path of each method (byte by byte,
// moved from registers, copied block by block), in every layout, from every
// stack position; each copy compared with memmove's, on a twin of the pages,
// 64 bytes either side of what it touches.
TEST(CallingConvention, Strcpy)
{
    const void *strcpy_export = pastlink("strcpy");
    ASSERT_NE(nullptr, strcpy_export) << "pastlink.so is not preloaded";
    text_pages pages;
    std::vector<char> reference(pages.size);
    failures failed;
    size_t rows = 0;
    for (const layout &where : strcpy_layouts(pages.page))
        for (size_t length = 0; length <= 300; ++length)
            for (uint32_t misalignment : misalignments) {
                char *source = pages.start + where.source, *destination = pages.start + where.destination;
                size_t from = std::min(where.source, where.destination),
                       to = std::max(where.source, where.destination) + length + 1;
                from = from > 64 ? from - 64 : 0;
                to = std::min(to + 64, pages.size);
                fill_text(pages.start + from, pages.start + to);
                source[length] = '\0';
                std::copy(pages.start + from, pages.start + to, &reference[from]);
                memmove(&reference[where.destination], &reference[where.source], length + 1);

                outcome done = enter(strcpy_export, misalignment, {word(destination), word(source)});
                ++rows;
                std::string broken = convention_broken(done);
                if (broken.empty() && done.call.result != word(destination))
                    broken = "result is not the destination";
                if (broken.empty() && !std::equal(pages.start + from, pages.start + to, &reference[from]))
                    broken = "copy differs from memmove's";
                if (!broken.empty())
                    failed.add(misalignment, broken, length, where.name);
            }
    failed.report("strcpy");
    RecordProperty("rows", std::to_string(rows));
}

// ---------------------------------------------------------------------------
// The older runtime's names

// An allocation entry point and its release, from each stack position:
// sizes served (and written to the end), one that cannot be, and null
// released.
void expect_allocates_and_releases(const char *allocate_name, const char *release_name)
{
    const void *allocate = pastlink(allocate_name), *release = pastlink(release_name);
    ASSERT_NE(nullptr, allocate) << "pastlink.so is not preloaded";
    ASSERT_NE(nullptr, release);
    failures failed;
    for (uint32_t misalignment : misalignments) {
        for (uint32_t size : {0u, 1u, 24u, 4096u, 1u << 20, UINT32_MAX}) {
            outcome made = enter(allocate, misalignment, {size});
            std::string broken = convention_broken(made);
            auto *block = reinterpret_cast<unsigned char *>(uintptr_t{made.call.result});
            if (broken.empty() && size == UINT32_MAX && block != nullptr)
                broken = "an impossible size served";
            if (broken.empty() && size > 0 && size != UINT32_MAX && block == nullptr)
                broken = "null for a size that can be served";
            if (!broken.empty()) {
                failed.add(misalignment, std::string(allocate_name) + ": " + broken, size, "size");
                continue;
            }
            if (block != nullptr && size > 0)
                memset(block, 0xa5, size);
            outcome released = enter(release, misalignment, {word(block)});
            broken = convention_broken(released);
            if (!broken.empty())
                failed.add(misalignment, std::string(release_name) + ": " + broken, size, "size");
        }
    }
    failed.report(allocate_name);
}

TEST(CallingConvention, BuiltinNewAndDelete)
{
    expect_allocates_and_releases("__builtin_new", "__builtin_delete");
}

TEST(CallingConvention, BuiltinVecNewAndDelete)
{
    expect_allocates_and_releases("__builtin_vec_new", "__builtin_vec_delete");
}

void some_handler() {}

TEST(CallingConvention, SetNewHandler)
{
    const void *set_new_handler = pastlink("set_new_handler__FPFv_v");
    ASSERT_NE(nullptr, set_new_handler) << "pastlink.so is not preloaded";
    failures failed;
    for (uint32_t misalignment : misalignments)
        for (uint32_t handler : {word(&some_handler), 0u}) {
            outcome done = enter(set_new_handler, misalignment, {handler});
            std::string broken = convention_broken(done);
            if (broken.empty() && done.call.result != 0)
                broken = "a handler answered";
            if (!broken.empty())
                failed.add(misalignment, broken, handler != 0, "handler given");
        }
    failed.report("set_new_handler__FPFv_v");
}

TEST(CallingConvention, PlacementNew)
{
    const void *placement_new = pastlink("__nw__FUiPv");
    ASSERT_NE(nullptr, placement_new) << "pastlink.so is not preloaded";
    char place[8] = "kept";
    failures failed;
    for (uint32_t misalignment : misalignments)
        for (uint32_t size : {0u, 8u, 1u << 30, UINT32_MAX})
            for (uint32_t at : {word(place), 0u}) {
                outcome done = enter(placement_new, misalignment, {size, at});
                std::string broken = convention_broken(done);
                if (broken.empty() && done.call.result != at)
                    broken = "not its place";
                if (!broken.empty())
                    failed.add(misalignment, broken, size, at ? "place" : "null");
            }
    failed.report("__nw__FUiPv");
    EXPECT_STREQ("kept", place);
}

// ---------------------------------------------------------------------------
// tidfreeze.so's pthread_kill: the answers it gives itself (a null handle,
// signal 0 to a live thread), and a stop and a continue of a second thread,
// seen suspended and running again.

TEST(CallingConvention, PthreadKill)
{
    ASSERT_TRUE(test::tidfreeze_loaded()) << "tidfreeze.so is not preloaded";
    const void *pthread_kill_export = export_of("tidfreeze.so", "pthread_kill");
    ASSERT_NE(nullptr, pthread_kill_export);
    test::worker other;
    ASSERT_TRUE(other.start());
    const uint32_t handle = static_cast<uint32_t>(other.handle);
    struct request {
        const char *name;
        uint32_t thread;
        int sig;
        uint32_t answer;
    };
    const request answered[] = {{"a live thread, signal 0", handle, 0, 0},
                                {"handle 0, signal 0", 0, 0, ESRCH},
                                {"handle 0, SIGSTOP", 0, SIGSTOP, ESRCH},
                                {"handle 0, SIGCONT", 0, SIGCONT, ESRCH},
                                {"a running thread, SIGUSR2", handle, SIGUSR2, 0}};
    failures failed;
    for (uint32_t misalignment : misalignments) {
        for (const request &asked : answered) {
            outcome done = enter(pthread_kill_export, misalignment, {asked.thread, uint32_t(asked.sig)});
            std::string broken = convention_broken(done);
            if (broken.empty() && done.call.result != asked.answer)
                broken = "answered " + std::to_string(done.call.result);
            if (!broken.empty())
                failed.add(misalignment, broken, 0, asked.name);
        }
        // The SIGUSR2 handled, so that it cannot end the coming stop's wait.
        ASSERT_TRUE(other.runs());

        long switches = other.switches();
        outcome stopped = enter(pthread_kill_export, misalignment, {handle, SIGSTOP});
        std::string broken = convention_broken(stopped);
        if (broken.empty() && stopped.call.result != 0)
            broken = "answered " + std::to_string(stopped.call.result);
        if (broken.empty() && !other.suspended_since(switches))
            broken = "the thread was not suspended";
        if (!broken.empty())
            failed.add(misalignment, broken, 0, "stop");

        outcome continued = enter(pthread_kill_export, misalignment, {handle, SIGCONT});
        broken = convention_broken(continued);
        if (broken.empty() && continued.call.result != 0)
            broken = "answered " + std::to_string(continued.call.result);
        if (broken.empty() && !other.runs())
            broken = "the thread did not run again";
        if (!broken.empty())
            failed.add(misalignment, broken, 0, "continue");
    }
    failed.report("pthread_kill");
    pthread_kill(other.handle, SIGCONT);
    other.finish();
}

} // namespace
