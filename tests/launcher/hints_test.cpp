// The launcher's hints, as --check gives them: the Debian package for a
// missing i386 library, and the emulator the kernel runs i386 programs
// under. An x86-64 program like the launcher, built from the same sources.
//
//   hints_test fixtures DIR   indexes and dpkg lists made in DIR, every case
//   hints_test archive        this system's apt Contents indexes (77: none here)
//   hints_test dpkg           this system's dpkg lists alone
//   hints_test emulator       prints what the launcher finds, for emulator_chroot.sh
//
// Called as qemu-SOMETHING it is the stand-in emulator of emulator_chroot.sh's
// root: it answers --version with a version no real one has.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "emulator.h"
#include "package_hint.h"

namespace {

// Returned by archive and dpkg when this system has nothing to test against, so the run reads as
// skipped and not as failed.
constexpr int skipped = 77;
// Counted over every expect call of the mode being run; each mode exits 0 only if it stays at
// zero.
int failures = 0;

// Prints one ok or FAIL line per check, with what was got, and counts the failure instead of
// stopping, so one run reports every case.
void expect(bool ok, const char *what, const char *got)
{
    printf("%s: %s (got: %s)\n", ok ? "ok  " : "FAIL", what, got);
    if (!ok)
        failures++;
}

// The closing return covers a value outside the four enumerators, which the switch does not
// handle.
const char *from_name(HintFrom from)
{
    switch (from) {
    case HintFrom::archive: return "archive";
    case HintFrom::dpkg: return "dpkg";
    case HintFrom::not_in_archive: return "not_in_archive";
    case HintFrom::unknown: return "unknown";
    }
    return "?";
}

// One expected answer: the name asked for, where the hint must come from, the first package and
// the other candidates, space-separated as in the libold case.
struct Case {
    const char *soname;
    HintFrom from;
    const char *package;  // "" where none
    const char *others;
};

// Asks find_packages for all names in one call, then compares each hint's source, package and
// others with its case. names and hints hold 64 entries, so count must stay at or below 64; the
// largest table here has 17.
void check_cases(const Case cases[], int count, const char *lists, const char *dpkg_info)
{
    static const char *names[64];
    static PackageHint hints[64];
    for (int i = 0; i < count; i++)
        names[i] = cases[i].soname;
    Status status = find_packages(names, count, hints, lists, dpkg_info);
    expect(status.is_ok(), "the indexes are read whole", status.is_ok() ? "ok" : status.why());
    for (int i = 0; i < count; i++) {
        const Case &c = cases[i];
        char what[512], got[512];
        // Built to match the got text below, with " / " only where others is not empty, e.g.
        // "libold.so.1" -> archive libold1-current:i386 / libold1:i386 libold1-contrib:i386.
        snprintf(what, sizeof what, "\"%s\" -> %s %s%s%s", c.soname, from_name(c.from), c.package,
                 c.others[0] != '\0' ? " / " : "", c.others);
        snprintf(got, sizeof got, "%s %s / %s", from_name(hints[i].from), hints[i].package, hints[i].others);
        expect(hints[i].from == c.from && strcmp(hints[i].package, c.package) == 0 &&
                   strcmp(hints[i].others, c.others) == 0,
               what, got);
    }
}

// Returns false if the file cannot be opened or fclose reports an error; a path over 4095 bytes is
// cut short by snprintf.
bool write_file(const char *dir, const char *name, const char *text)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE *file = fopen(path, "w");
    if (file == nullptr)
        return false;
    fputs(text, file);
    return fclose(file) == 0;
}

int fixtures(const char *dir)
{
    // Keeps dir short enough that the three 1024-byte paths below, dir plus at most six
    // characters, are never cut short.
    if (strlen(dir) > 900) {
        printf("FAIL: the folder's name is too long: %s\n", dir);
        return 1;
    }
    char lists[1024], info[1024], none[1024];
    snprintf(lists, sizeof lists, "%s/lists", dir);
    snprintf(info, sizeof info, "%s/info", dir);
    snprintf(none, sizeof none, "%s/none", dir);
    // Results are ignored so the fixtures can be made again in a folder that already exists; a
    // folder that cannot be made shows up when its files are written.
    mkdir(dir, 0755);
    mkdir(lists, 0755);
    mkdir(info, 0755);
    mkdir(none, 0755);

    // A Contents index as the archive writes it (apt-helper reads it back
    // plain, as it reads apt's lz4 or gz ones), and indexes that are not
    // for i386 programs.
    // A line longer than the reader's buffer, whose end alone would read
    // as a line naming libtrap.so.1.
    static char long_line[70000];
    // The last byte stays zero from static storage, so long_line is a string of 69999 x's.
    memset(long_line, 'x', sizeof long_line - 1);
    bool made =
        write_file(lists, "example.org_debian_dists_test_main_Contents-i386",
                   "usr/lib/i386-linux-gnu/libXext.so.6                   libs/libxext6\n"
                   "usr/lib/i386-linux-gnu/nested/libX11.so.6             libs/libx11-nested\n"
                   "usr/lib/i386-linux-gnu/libSDL-1.2.so.0                libs/libsdl1.2-compat-shim,libs/libsdl1.2debian\n"
                   "lib/i386-linux-gnu/libold.so.1                        oldlibs/libold1,contrib/libs/libold1-contrib,libs/libold1-current\n"
                   "usr/lib/i386-linux-gnu/lib odd.so.1                   libs/libodd1\n"
                   "usr/lib/i386-linux-gnu/libevil.so.1                   libs/Evil;rm\n"
                   "usr/lib/i386-linux-gnu/libtab.so.1\tlibs/libtab1\n") &&
        write_file(lists, "example.org_debian_dists_test_main_Contents-i386.diff_Index",
                   "usr/lib/i386-linux-gnu/libdiff.so.1   libs/libdiff1\n") &&
        write_file(lists, "example.org_debian_dists_test_main_Contents-amd64",
                   "usr/lib/i386-linux-gnu/libamd.so.1   libs/libamd1\n") &&
        write_file(lists, "example.org_debian_dists_test_main_Contents-udeb-i386",
                   "usr/lib/i386-linux-gnu/libudeb.so.1   debian-installer/libudeb1-udeb\n");
    // The long line, longer than the reader's buffer, then lines after it
    // (the last without its newline).
    char updates[4096];
    // Written with a stream of its own, as the long line is printed with fprintf ahead of the
    // other lines.
    snprintf(updates, sizeof updates, "%s/example.org_debian_dists_test-updates_main_Contents-i386", lists);
    FILE *file = fopen(updates, "w");
    made = made && file != nullptr;
    if (file != nullptr) {
        fprintf(file, "%s usr/lib/i386-linux-gnu/libtrap.so.1   libs/libtrap1\n", long_line);
        fputs("usr/lib/i386-linux-gnu/libafterlong.so.1   libs/libafterlong1\n"
              "usr/lib/i386-linux-gnu/libXext.so.6   libs/libxext6\n"
              "usr/lib/libnoeol.so.1   libs/libnoeol1",
              file);
        // fclose runs whenever the file was opened, and its result is folded into made.
        made = fclose(file) == 0 && made;
    }

    // dpkg's lists of installed packages of other architectures; a FIFO
    // and a link where a list would be, which must not be opened.
    made = made && write_file(info, "libxext6:amd64.list", "/usr\n/usr/lib\n/usr/lib/x86_64-linux-gnu/libXext.so.6\n") &&
           write_file(info, "zlib1g.list", "/lib/x86_64-linux-gnu/libz.so.1\n") &&
           write_file(info, "libarm1:armhf.list", "/usr/lib/arm-linux-gnueabihf/libarm.so.1\n") &&
           write_file(info, "jdk.list", "/usr/lib/jvm/libjvm.so\n/usr/lib/x86_64-linux-gnu/deep/libdeep.so.1\n") &&
           write_file(info, "libxext6:amd64.md5sums", "0 usr/lib/x86_64-linux-gnu/libmd5.so.1\n") &&
           write_file(info, "Bad_Name:amd64.list", "/usr/lib/x86_64-linux-gnu/libbad.so.1\n") &&
           write_file(dir, "elsewhere.list", "/usr/lib/x86_64-linux-gnu/liblinked.so.1\n");
    char fifo[4096], link[4096], target[4096];
    snprintf(fifo, sizeof fifo, "%s/fifo:amd64.list", info);
    snprintf(link, sizeof link, "%s/linked:amd64.list", info);
    snprintf(target, sizeof target, "%s/elsewhere.list", dir);
    // Clears what an earlier run left, since mkfifo and symlink both fail on a name that exists.
    unlink(fifo);
    unlink(link);
    // The link points outside info at elsewhere.list, whose liblinked.so.1 must stay unknown;
    // opening the FIFO for reading would block with no writer.
    made = made && mkfifo(fifo, 0644) == 0 && symlink(target, link) == 0;
    if (!made) {
        // errno is whatever the failing step left, so it names the first failure only if that step
        // set it.
        printf("FAIL: cannot make the fixtures in %s: %s\n", dir, strerror(errno));
        return 1;
    }

    printf("-- an i386 Contents index: its word is whole\n");
    const Case archive[] = {
        {"libXext.so.6", HintFrom::archive, "libxext6:i386", ""},
        {"libSDL-1.2.so.0", HintFrom::archive, "libsdl1.2-compat-shim:i386", "libsdl1.2debian:i386"},
        // main before another component, a current library before an old one
        {"libold.so.1", HintFrom::archive, "libold1-current:i386", "libold1:i386 libold1-contrib:i386"},
        {"libafterlong.so.1", HintFrom::archive, "libafterlong1:i386", ""},
        {"libnoeol.so.1", HintFrom::archive, "libnoeol1:i386", ""},
        {"libtab.so.1", HintFrom::archive, "libtab1:i386", ""},
        // not where the loader looks, not a package name, not an i386 index
        {"libX11.so.6", HintFrom::not_in_archive, "", ""},
        {"libevil.so.1", HintFrom::not_in_archive, "", ""},
        {"libamd.so.1", HintFrom::not_in_archive, "", ""},
        {"libudeb.so.1", HintFrom::not_in_archive, "", ""},
        {"libdiff.so.1", HintFrom::not_in_archive, "", ""},
        {"libtrap.so.1", HintFrom::not_in_archive, "", ""},
        // names never looked for: blanks, paths, nothing
        {"lib odd.so.1", HintFrom::unknown, "", ""},
        {"../libXext.so.6", HintFrom::unknown, "", ""},
        {"/usr/lib/i386-linux-gnu/libXext.so.6", HintFrom::unknown, "", ""},
        {"libXext.so.6\n", HintFrom::unknown, "", ""},
        {"", HintFrom::unknown, "", ""},
    };
    // info is given too, yet libXext.so.6 must come from the archive, so an i386 index answers
    // before dpkg's lists.
    check_cases(archive, sizeof archive / sizeof *archive, lists, info);

    printf("-- no Contents index: dpkg's lists of other architectures\n");
    const Case dpkg[] = {
        {"libXext.so.6", HintFrom::dpkg, "libxext6:i386", ""},
        {"libz.so.1", HintFrom::dpkg, "zlib1g:i386", ""},
        {"libarm.so.1", HintFrom::dpkg, "libarm1:i386", ""},
        {"libjvm.so", HintFrom::unknown, "", ""},
        {"libdeep.so.1", HintFrom::unknown, "", ""},
        {"libmd5.so.1", HintFrom::unknown, "", ""},
        {"libbad.so.1", HintFrom::unknown, "", ""},
        {"liblinked.so.1", HintFrom::unknown, "", ""},
        {"libnowhere.so.1", HintFrom::unknown, "", ""},
    };
    // none is an empty folder, so every answer must come from info; each package takes its list's
    // name with the architecture made i386, e.g. zlib1g.list gives zlib1g:i386.
    check_cases(dpkg, sizeof dpkg / sizeof *dpkg, none, info);

    printf("-- one command for all\n");
    // The unknown hint adds nothing and the second libxext6:i386 must not repeat, so these four
    // hints give two packages.
    const PackageHint hints[] = {
        {HintFrom::archive, "libxext6:i386", ""},
        {HintFrom::unknown, "", ""},
        {HintFrom::dpkg, "zlib1g:i386", ""},
        {HintFrom::archive, "libxext6:i386", ""},
    };
    char line[256];
    bool any = install_command(hints, 4, line, sizeof line);
    expect(any && strcmp(line, "apt-get install libxext6:i386 zlib1g:i386") == 0,
           "apt-get install libxext6:i386 zlib1g:i386", line);
    any = install_command(hints + 1, 1, line, sizeof line);
    // With only an unknown hint, install_command returns false and leaves line empty.
    expect(!any && line[0] == '\0', "no command where no package is known", line);
    unlink(fifo);
    return failures == 0 ? 0 : 1;
}

// True if any file in lists has _Contents-i386 in its name; a folder that cannot be opened gives
// false, as the loop condition is then null at once.
bool has_i386_contents(const char *lists)
{
    DIR *folder = opendir(lists);
    bool found = false;
    while (dirent *item = folder != nullptr ? readdir(folder) : nullptr)
        found = found || strstr(item->d_name, "_Contents-i386") != nullptr;
    if (folder != nullptr)
        closedir(folder);
    return found;
}

// The release's codename (VERSION_CODENAME in /etc/os-release).
void codename(char *out, size_t size)
{
    // out stays empty if the file or the key is missing, which archive then reports as an unknown
    // release.
    out[0] = '\0';
    FILE *file = fopen("/etc/os-release", "r");
    char line[256];
    while (file != nullptr && fgets(line, sizeof line, file) != nullptr) {
        if (strncmp(line, "VERSION_CODENAME=", 17) == 0) {
            // %.63s bounds the copy to 63 characters whatever size is; e.g.
            // VERSION_CODENAME=trixie followed by a newline gives trixie. A later matching line
            // replaces an earlier one.
            snprintf(out, size, "%.63s", line + 17);
            out[strcspn(out, "\n\"")] = '\0';
        }
    }
    if (file != nullptr)
        fclose(file);
}

// Libraries old programs need, and what Debian 12 and 13 answer ("" where
// the release has no package for them).
struct Answer {
    const char *soname;
    const char *bookworm;
    const char *trixie;
};

// Checked against this system's real indexes; an empty column, as libpng12.so.0 has in both, means
// the name must be reported as not in the archive.
const Answer answers[] = {
    {"libX11.so.6", "libx11-6:i386", "libx11-6:i386"},
    {"libXext.so.6", "libxext6:i386", "libxext6:i386"},
    {"libXt.so.6", "libxt6:i386", "libxt6t64:i386"},
    {"libSDL-1.2.so.0", "libsdl1.2-compat-shim:i386", "libsdl1.2debian:i386"},
    {"libgtk-x11-2.0.so.0", "libgtk2.0-0:i386", "libgtk2.0-0t64:i386"},
    {"libopenal.so.1", "libopenal1:i386", "libopenal1:i386"},
    {"libncurses.so.5", "libncurses5:i386", ""},
    {"libncursesw.so.6", "libncursesw6:i386", "libncursesw6:i386"},
    {"libstdc++.so.5", "libstdc++5:i386", ""},
    {"libz.so.1", "zlib1g:i386", "zlib1g:i386"},
    {"libasound.so.2", "libasound2:i386", "libasound2t64:i386"},
    {"libGL.so.1", "libgl1:i386", "libgl1:i386"},
    {"libGLU.so.1", "libglu1-mesa:i386", "libglu1-mesa:i386"},
    {"libjpeg.so.62", "libjpeg62-turbo:i386", "libjpeg62-turbo:i386"},
    {"libpng12.so.0", "", ""},
};

int archive()
{
    const char *lists = "/var/lib/apt/lists";
    if (!has_i386_contents(lists)) {
        printf("skipped: no i386 Contents index in %s (%s, with i386 added to dpkg, fetches them)\n", lists,
               how_to_name_packages);
        return skipped;
    }
    char release[64];
    codename(release, sizeof release);
    // Any other codename, including an empty one, is skipped, as answers has only these two
    // columns.
    bool bookworm = strcmp(release, "bookworm") == 0;
    if (!bookworm && strcmp(release, "trixie") != 0) {
        printf("skipped: the answers are known for Debian 12 and 13, this is \"%s\"\n", release);
        return skipped;
    }
    constexpr int count = sizeof answers / sizeof *answers;
    const char *names[count];
    PackageHint hints[count];
    for (int i = 0; i < count; i++)
        names[i] = answers[i].soname;
    // Called without folders, unlike check_cases, so it reads this system's own indexes.
    Status status = find_packages(names, count, hints);
    expect(status.is_ok(), "the indexes are read whole", status.is_ok() ? "ok" : status.why());
    for (int i = 0; i < count; i++) {
        const char *want = bookworm ? answers[i].bookworm : answers[i].trixie;
        char what[256];
        snprintf(what, sizeof what, "%s on %s: %s", answers[i].soname, release, want[0] != '\0' ? want : "none");
        // An empty want must come back as not_in_archive with an empty package, since strcmp
        // compares it with "".
        HintFrom from = want[0] != '\0' ? HintFrom::archive : HintFrom::not_in_archive;
        expect(hints[i].from == from && strcmp(hints[i].package, want) == 0, what, hints[i].package);
    }
    char line[512];
    // package_hint gives the whole command line for a single name, built from the same archive.
    bool found = package_hint("libXext.so.6", line, sizeof line);
    expect(found && strcmp(line, "apt-get install libxext6:i386") == 0, "package_hint: apt-get install libxext6:i386",
           line);
    return failures == 0 ? 0 : 1;
}

int dpkg()
{
    if (access("/var/lib/dpkg/info", R_OK) != 0) {
        printf("skipped: no dpkg database here (/var/lib/dpkg/info)\n");
        return skipped;
    }
    // Every Debian system has the x86-64 C library, and the name does not
    // change with the architecture.
    const Case cases[] = {
        {"libc.so.6", HintFrom::dpkg, "libc6:i386", ""},
        {"libnothing-oldhost-test.so.9", HintFrom::unknown, "", ""},
    };
    // /nonexistent as the lists folder leaves dpkg's lists as the only source, so libc.so.6 must
    // come from the installed x86-64 package.
    check_cases(cases, 2, "/nonexistent", "/var/lib/dpkg/info");
    return failures == 0 ? 0 : 1;
}

const char *runs_name(Runs runs)
{
    switch (runs) {
    case Runs::native: return "native";
    case Runs::emulated: return "emulated";
    case Runs::nothing: return "nothing";
    case Runs::unknown: return "unknown";
    }
    return "?";
}

int emulator()
{
    Emulator found;
    // No result is checked here; the mode always exits 0, and the printed fields are what
    // emulator_chroot.sh reads.
    identify_emulator("/lib/ld-linux.so.2", found);
    printf("runs=%s name=%s version=%s reachable=%d registered=%d flags=%s why=%s\n", runs_name(found.runs),
           found.name, found.version, found.reachable, found.registered, found.flags, found.why);
    describe_emulator(found, "setup-emulator");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *me = strrchr(argv[0], '/');
    me = me != nullptr ? me + 1 : argv[0];
    if (strncmp(me, "qemu-", 5) == 0) {
        printf("%s version 0.0.1 (the test root's own file, which the kernel does not run)\n", me);
        return 0;
    }
    // Each mode needs its exact argument count; anything else falls through to the usage line and
    // exit 2.
    if (argc == 3 && strcmp(argv[1], "fixtures") == 0)
        return fixtures(argv[2]);
    if (argc == 2 && strcmp(argv[1], "archive") == 0)
        return archive();
    if (argc == 2 && strcmp(argv[1], "dpkg") == 0)
        return dpkg();
    if (argc == 2 && strcmp(argv[1], "emulator") == 0)
        return emulator();
    fprintf(stderr, "usage: %s fixtures DIR | archive | dpkg | emulator\n", me);
    return 2;
}
