// The launcher's look at a file, on real files: programs the build made,
// the system's loader, scripts, a FIFO, the stand-ins' own files, and
// every truncation of a real program.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "elf_facts.h"
#include "elf_object.h"
#include "file_view.h"
#include "library_search.h"
#include "stub_elf.h"

namespace {

// Reads the whole file in 64 KiB chunks. If the file cannot be opened, the vector comes back
// empty; a read error just ends the loop with the bytes got so far, which the truncation test's
// size check then catches.
std::vector<unsigned char> read_file(const char *path)
{
    std::vector<unsigned char> bytes;
    FILE *file = fopen(path, "rb");
    if (file == nullptr)
        return bytes;
    unsigned char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    fclose(file);
    return bytes;
}

// The object as --check reads it (elf_object.h).
struct Linked {
    ElfObject object;
    // Opens the path as --check does and reads its dynamic section through a FileView of the open
    // descriptor. Failures are EXPECTs, not ASSERTs, so a bad file fails the test but still builds
    // the object; other_machine is not looked at afterwards.
    explicit Linked(const char *path)
    {
        OpenFile file;
        open_regular(path, file);
        EXPECT_EQ(file.what, Opened::regular) << path;
        bool other_machine = false;
        Status status = object.read(FileView{file.fd.get(), file.size, nullptr}, other_machine);
        EXPECT_TRUE(status.is_ok()) << path << ": " << status.why();
    }
    // Looks for an exact match among the object's needed names, in order. A path-like entry such
    // as "/oldhost-test-nowhere/liboldrt.so.2" must match whole.
    bool needs(const char *name) const
    {
        for (int i = 0; i < object.needed_count(); i++) {
            if (strcmp(object.needed(i), name) == 0)
                return true;
        }
        return false;
    }
};

// A fresh directory per test. mkdtemp replaces the trailing XXXXXX in place, so the 64-byte array
// must hold the template. The directory is removed through the shell with rm -rf, and that command
// must exit 0.
struct Scratch {
    char dir[64] = "/tmp/inspect-test.XXXXXX";
    Scratch() { EXPECT_NE(mkdtemp(dir), nullptr); }
    ~Scratch()
    {
        std::string command = std::string("rm -rf ") + dir;
        EXPECT_EQ(system(command.c_str()), 0);
    }
    std::string path(const char *name) const { return std::string(dir) + "/" + name; }
};

// One ElfFacts is shared by every test; each test reads it only right after its own inspect call.
ElfFacts facts;

} // namespace

TEST(Inspect, DynamicProgram)
{
    inspect(DEMO, facts);
    EXPECT_EQ(facts.kind, Kind::program);
    EXPECT_STREQ(facts.interp, "/lib/ld-linux.so.2");
    EXPECT_TRUE(Linked(DEMO).needs("libc.so.6"));
}

TEST(Inspect, RunpathWithOrigin)
{
    inspect(OWN_RUNTIME_PROGRAM, facts);
    ASSERT_EQ(facts.kind, Kind::program);
    Linked program(OWN_RUNTIME_PROGRAM);
    // The program must carry a runpath and no rpath.
    ASSERT_NE(program.object.runpath(), nullptr);
    EXPECT_EQ(program.object.rpath(), nullptr);
    EXPECT_TRUE(program.needs("liboldrt.so.2"));
    // $ORIGIN is the folder of the real file.
    char real[PATH_MAX], origin[PATH_MAX], expanded[PATH_MAX];
    ASSERT_NE(realpath(OWN_RUNTIME_PROGRAM, real), nullptr);
    *strrchr(real, '/') = '\0';
    origin_of(OWN_RUNTIME_PROGRAM, true, origin, sizeof origin);
    EXPECT_STREQ(origin, real);
    LoaderFacts loader;
    built_in_loader_facts("/lib/ld-linux.so.2", loader);
    const char *runpath = program.object.runpath();
    // Expands only the first runpath entry: strcspn stops at the first ':', so a list such as
    // "A:B" gives just A. That entry must come out as the real folder plus "/lib".
    ASSERT_TRUE(expand_tokens(loader, origin, runpath, strcspn(runpath, ":"), expanded, sizeof expanded));
    EXPECT_EQ(std::string(expanded), std::string(real) + "/lib");
}

TEST(Inspect, LibraryNeededByPath)
{
    inspect(ABS_PROGRAM, facts);
    EXPECT_EQ(facts.kind, Kind::program);
    EXPECT_TRUE(Linked(ABS_PROGRAM).needs("/oldhost-test-nowhere/liboldrt.so.2"));
}

TEST(Inspect, StaticProgram)
{
    inspect(STATIC_PROGRAM, facts);
    EXPECT_EQ(facts.kind, Kind::static_elf);
}

TEST(Inspect, TheLoaderRunAsAProgram)
{
    inspect("/lib/ld-linux.so.2", facts);
    EXPECT_EQ(facts.kind, Kind::loader);
    EXPECT_STREQ(facts.soname, "ld-linux.so.2");
}

TEST(Inspect, StandInFilesNameThemselves)
{
    unsigned char stub[4096];
    size_t size = make_stub(StubClass::i386, "liboldrt.so.2", stub, sizeof stub);
    ASSERT_GT(size, 0u);
    inspect_bytes(stub, size, facts);
    EXPECT_EQ(facts.kind, Kind::library);
    EXPECT_STREQ(facts.soname, "liboldrt.so.2");
    size = make_stub(StubClass::x86_64, "/some/path/liboldrt.so.2", stub, sizeof stub);
    inspect_bytes(stub, size, facts);
    EXPECT_EQ(facts.kind, Kind::elf64);
    EXPECT_EQ(make_stub(StubClass::i386, "liboldrt.so.2", stub, 64), 0u);
}

TEST(Inspect, ScriptsAsTheKernelReadsThem)
{
    static const struct {
        const char *text, *interp;
    } cases[] = {
        {"#!/bin/sh\n", "/bin/sh"},
        {"#!  /bin/sh   -e  \necho\n", "/bin/sh"},
        {"#!/usr/bin/env python3 -u -x\n", "/usr/bin/env"},
        {"#!\n", ""},
        {"#!/no/newline", "/no/newline"},
    };
    // Spaces after "#!" are skipped and any arguments are dropped from interp. A bare "#!" gives
    // an empty name, and a line with no newline still counts.
    for (const auto &c : cases) {
        inspect_bytes(reinterpret_cast<const unsigned char *>(c.text), strlen(c.text), facts);
        EXPECT_EQ(facts.kind, Kind::script) << c.text;
        EXPECT_STREQ(facts.interp, c.interp) << c.text;
    }
}

// The kernel reads the first 256 bytes: an interpreter's name that may run
// past them is refused (""); one whose argument runs past them stands.
TEST(Inspect, LongScriptLinesAsTheKernelReadsThem)
{
    // The 300 'x' bytes carry the name past byte 256.
    std::string cut_name = "#!/" + std::string(300, 'x') + "\n";
    inspect_bytes(reinterpret_cast<const unsigned char *>(cut_name.data()), cut_name.size(), facts);
    EXPECT_EQ(facts.kind, Kind::script);
    EXPECT_STREQ(facts.interp, "");
    std::string cut_arg = "#!/bin/echo " + std::string(300, 'a') + "\n";
    inspect_bytes(reinterpret_cast<const unsigned char *>(cut_arg.data()), cut_arg.size(), facts);
    EXPECT_STREQ(facts.interp, "/bin/echo");
    // An embedded NUL ends the interpreter's name. sizeof nul - 1 drops only the array's own
    // terminator and keeps the inner one.
    static const char nul[] = "#!/bin/sh\0-x\n";
    inspect_bytes(reinterpret_cast<const unsigned char *>(nul), sizeof nul - 1, facts);
    EXPECT_STREQ(facts.interp, "/bin/sh");
}

TEST(Inspect, AFifoIsNeverOpened)
{
    Scratch scratch;
    std::string fifo = scratch.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
    // With no writer, opening it for reading would wait for ever.
    inspect(fifo.c_str(), facts);
    EXPECT_EQ(facts.kind, Kind::not_regular);
}

TEST(Inspect, MissingAndLoopingPathsGiveTheKernelsError)
{
    Scratch scratch;
    inspect(scratch.path("none").c_str(), facts);
    EXPECT_EQ(facts.kind, Kind::unreadable);
    EXPECT_EQ(facts.error, ENOENT);
    std::string a = scratch.path("a"), b = scratch.path("b");
    // a points to b and b points to a, so following the path loops.
    ASSERT_EQ(symlink(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), b.c_str()), 0);
    inspect(a.c_str(), facts);
    EXPECT_EQ(facts.error, ELOOP);
}

TEST(Inspect, EveryTruncationOfAProgramIsNoProgram)
{
    std::vector<unsigned char> demo = read_file(DEMO);
    ASSERT_GT(demo.size(), 1000u);
    // Where the last segment the program loads ends: any shorter file lacks
    // part of what the kernel would map.
    inspect_bytes(demo.data(), demo.size(), facts);
    ASSERT_EQ(facts.kind, Kind::program);
    Elf32_Ehdr header;
    // The header is copied out rather than cast in place, so no alignment is assumed of the
    // vector's bytes.
    memcpy(&header, demo.data(), sizeof header);
    size_t segments_end = 0;
    // Takes the largest p_offset + p_filesz over the PT_LOAD entries. For example, a segment at
    // 0x1000 with 0x200 bytes in the file ends at 0x1200.
    for (int i = 0; i < header.e_phnum; i++) {
        Elf32_Phdr ph;
        memcpy(&ph, demo.data() + header.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD && ph.p_offset + ph.p_filesz > segments_end)
            segments_end = ph.p_offset + ph.p_filesz;
    }
    // Tries every prefix length from 0 up to one byte short of segments_end.
    for (size_t len = 0; len < segments_end; len++) {
        // The cast to long keeps the iterator arithmetic signed.
        std::vector<unsigned char> part(demo.begin(), demo.begin() + static_cast<long>(len));
        inspect_bytes(part.data(), part.size(), facts);
        ASSERT_NE(facts.kind, Kind::program) << len << " bytes";
        // A prefix that holds all 16 identification bytes but less than the 52-byte Elf32_Ehdr, so
        // lengths 16 to 51, must be reported as truncated.
        if (len >= EI_NIDENT && len < sizeof header)
            ASSERT_EQ(facts.kind, Kind::truncated) << len << " bytes";
    }
}
