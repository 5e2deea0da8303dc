/*
 * Works out, from the files alone, which objects the loader would map for a program and how their
 * symbols would bind. A single static Map holds them: node 0 is the program, and `start` then adds
 * the interpreter, the LD_PRELOAD entries, the names in `request.stand_ins` and
 * /etc/ld.so.preload. `link_program` then walks the scope breadth first, searching each DT_NEEDED
 * through `find_library`, and runs `check_versions`, `bind_all` and the executable-stack check
 * only once the scope is complete. Every `empty_map` call starts a new run on the same Map, so
 * indices and Node pointers from an earlier run do not carry over. `vet_stand_ins` and
 * `stand_in_not_needed` build requests from the built-in loader facts and read the `LinkReport`
 * they get back.
 */
#include "link_map.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "file_view.h"
#include "preload_path.h"

namespace {

// Far more objects than real programs load; the nodes are allocated once,
// on first use, and only those filled are touched.
constexpr int max_nodes = 4096;

// One object the loader would have: a file read, or a stand-in (a name).
struct Node {
    // Nodes added for `request.stand_ins` have no object: `loaded` matches them by path and asked
    // name only, and they define nothing and need nothing.
    ElfObject *object;      // null for a stand-in
    char path[PATH_MAX];    // the path it is opened by (a stand-in: its name)
    char origin[PATH_MAX];
    char asked[PATH_MAX];   // the name it was asked for by
    // `requester` follows this index upward to gather DT_RPATH, stopping at -1. Entries from a
    // preload list are loaded with 0 here, so the program's DT_RPATH applies to them.
    int loader;             // the node that needed it first; -1 for the program and preloads
    // Set only for preload entries that `is_our_library` accepts. `bind_all` reports bindings from
    // other objects into these, and the executable-stack check skips them.
    bool ours;
    // Lets `add_to_scope` enter a node only once.
    bool in_scope;
};

// `nodes` and `objects` are parallel arrays of `max_nodes`: `nodes[i].object`, when set, is
// `objects[i]`, constructed in place by `new_node`. `scope` holds node indices in the order the
// loader would search them.
struct Map {
    Node *nodes;
    ElfObject *objects;
    int count;
    int scope[max_nodes];   // the global search order
    int scope_count;
};

// The arrays are allocated on the first call, with `abort` when that fails, and are reused
// afterwards; later calls only reset the counts left by the previous run.
Map &empty_map()
{
    static Map map;
    if (map.nodes == nullptr) {
        map.nodes = static_cast<Node *>(calloc(max_nodes, sizeof(Node)));
        map.objects = static_cast<ElfObject *>(calloc(max_nodes, sizeof(ElfObject)));
        if (map.nodes == nullptr || map.objects == nullptr)
            abort();
    }
    for (int i = 0; i < map.count; i++)
        map.objects[i].~ElfObject();
    map.count = 0;
    map.scope_count = 0;
    return map;
}

// Returns nullptr when all `max_nodes` are used. The origin is taken from the path as written, so
// callers that need the real file's folder, such as the program, overwrite it.
Node *new_node(Map &map, const char *path, const char *asked, int loader)
{
    if (map.count == max_nodes)
        return nullptr;
    Node &node = map.nodes[map.count];
    node.object = new (&map.objects[map.count]) ElfObject();
    map.count++;
    snprintf(node.path, sizeof node.path, "%s", path);
    snprintf(node.asked, sizeof node.asked, "%s", asked);
    origin_of(path, false, node.origin, sizeof node.origin);
    node.loader = loader;
    node.ours = false;
    node.in_scope = false;
    return &node;
}

void add_to_scope(Map &map, Node &node)
{
    if (!node.in_scope) {
        node.in_scope = true;
        map.scope[map.scope_count++] = static_cast<int>(&node - map.nodes);
    }
}

// The loader's match of a name against what it has loaded.
int loaded(const Map &map, const char *name)
{
    for (int i = 0; i < map.count; i++) {
        const Node &node = map.nodes[i];
        if (strcmp(node.path, name) == 0 || strcmp(node.asked, name) == 0 ||
            (node.object != nullptr && strcmp(node.object->soname(), name) == 0))
            return i;
    }
    return -1;
}

// Builds the search context for the node at `index`: its origin, DT_RUNPATH and DF_1_NODEFLIB,
// then the DT_RPATH chain up through the `loader` links.
Requester requester(const Map &map, int index, const LinkRequest &request)
{
    Requester from{};
    const Node &node = map.nodes[index];
    from.origin = node.origin;
    from.runpath = node.object != nullptr ? node.object->runpath() : nullptr;
    from.nodeflib = node.object != nullptr && node.object->nodeflib();
    // DT_RPATH of it and of those that loaded it, then of the program.
    bool program_seen = false;
    // Example: node 5, loaded by 2, loaded by 0, gives i = 5, 2, 0 and then stops at -1. Node 0
    // was seen, so the program's DT_RPATH is not appended a second time below.
    for (int i = index; i >= 0 && from.rpath_count < Requester::max_chain; i = map.nodes[i].loader) {
        const Node &up = map.nodes[i];
        program_seen = program_seen || i == 0;
        if (up.object != nullptr && up.object->rpath() != nullptr) {
            from.rpaths[from.rpath_count] = up.object->rpath();
            from.rpath_origins[from.rpath_count++] = up.origin;
        }
    }
    // When the chain ends at -1 without reaching node 0, the program's DT_RPATH is still added
    // last, within `max_chain`.
    const Node &program = map.nodes[0];
    if (!program_seen && program.object != nullptr && program.object->rpath() != nullptr &&
        from.rpath_count < Requester::max_chain) {
        from.rpaths[from.rpath_count] = program.object->rpath();
        from.rpath_origins[from.rpath_count++] = program.origin;
    }
    const char *library_path = getenv("LD_LIBRARY_PATH");
    // An empty LD_LIBRARY_PATH counts as unset.
    from.library_path = library_path != nullptr && library_path[0] != '\0' ? library_path : nullptr;
    from.program_origin = program.origin;
    (void)request;
    return from;
}

// Only a regular file is read: anything else fails with "cannot be read".
bool read_file(const char *path, ElfObject &object, Status &status)
{
    OpenFile file;
    open_regular(path, file);
    if (file.what != Opened::regular) {
        status = Status::failed("cannot be read");
        return false;
    }
    bool other_machine = false;
    status = object.read(FileView{file.fd.get(), file.size, nullptr}, other_machine);
    return status.is_ok();
}

// Finds name for the node at index and adds what it finds; false when the
// look must end there (report.stopped).
bool load(Map &map, int index, const char *name, const LinkRequest &request, LinkReport &report, Node **added)
{
    *added = nullptr;
    // A name already loaded is not searched again. It is entered into scope, which matters for a
    // node not in scope yet, such as the interpreter.
    int known = loaded(map, name);
    if (known >= 0) {
        add_to_scope(map, map.nodes[known]);
        *added = &map.nodes[known];
        return true;
    }
    if (map.count == max_nodes) {
        report.stopped = true;
        snprintf(report.why, sizeof report.why, "the program would load more than %d objects", max_nodes);
        return false;
    }
    static Found found;
    // The node is created before the search so that `find_library` can read straight into its
    // object. Its path stays "" until the search finds one.
    Node *node = new_node(map, "", name, index);
    find_library(*request.loader, requester(map, index, request), name, *node->object, found);
    // The failed node is the last one, so dropping it only needs its object destroyed and `count`
    // decremented. With nowhere, the result is true with `*added` null, and the caller records the
    // name as missing; with stops, the result is false.
    if (found.where == Where::stops || found.where == Where::nowhere) {
        node->object->~ElfObject();
        map.count--;
        report.stopped = found.where == Where::stops;
        snprintf(report.why, sizeof report.why, "%s", found.why);
        return found.where == Where::nowhere;
    }
    // Path and origin come from the path as found, so this library's own $ORIGIN is its folder.
    snprintf(node->path, sizeof node->path, "%s", found.path);
    origin_of(found.path, false, node->origin, sizeof node->origin);
    add_to_scope(map, *node);
    *added = node;
    return true;
}

// Each entry of a preload list (split at any of separators), as the
// loader maps it from the program.
bool preload_list(Map &map, const char *list, const char *separators, const LinkRequest &request,
                  LinkReport &report)
{
    // Empty entries and entries of PATH_MAX bytes or more are skipped. Example: with ':' as
    // separator, "a.so::b.so" gives a.so (len 4), then the "::" is skipped, then b.so.
    for (const char *p = list; p != nullptr && *p != '\0';) {
        size_t len = strcspn(p, separators);
        if (len > 0 && len < PATH_MAX) {
            char entry[PATH_MAX];
            snprintf(entry, sizeof entry, "%.*s", static_cast<int>(len), p);
            Node *node = nullptr;
            if (!load(map, 0, entry, request, report, &node))
                return false;
            bool ours = is_our_library(entry, request.base);
            // An entry of ours that loaded is marked and counted. One that did not is reported
            // with $ORIGIN empty and the other tokens expanded.
            if (node != nullptr && ours) {
                node->ours = true;
                report.ours_loaded++;
            } else if (node == nullptr && ours) {
                char path[PATH_MAX];
                expand_tokens(*request.loader, "", entry, strlen(entry), path, sizeof path);
                snprintf(report.ours_missing, sizeof report.ours_missing, "%s is not a 32-bit x86 library there", path);
            }
        }
        p += len;
        p += strspn(p, separators);
    }
    return true;
}

// /etc/ld.so.preload, which the loader reads after LD_PRELOAD.
bool system_preload(Map &map, const LinkRequest &request, LinkReport &report)
{
    // A FIFO or device at this path stops the look, since the loader's open would wait or act on
    // it. An absent or unreadable file means nothing is preloaded from it.
    OpenFile file;
    open_regular("/etc/ld.so.preload", file);
    if (file.what == Opened::not_regular) {
        report.stopped = true;
        snprintf(report.why, sizeof report.why, "/etc/ld.so.preload is not a regular file (%s)",
                 file_type_words(file.mode));
        return false;
    }
    static char text[64 << 10];
    // At most 64 KiB minus one byte is read, leaving room for the terminating NUL.
    uint64_t len = file.size < sizeof text - 1 ? file.size : sizeof text - 1;
    if (file.what != Opened::regular || !read_at(FileView{file.fd.get(), file.size, nullptr}, 0, text, len))
        return true;
    text[len] = '\0';
    return preload_list(map, text, preload_file_separators, request, report);
}

// A need whose file is not loaded is left to the missing report, and weak needs are skipped. A
// defining object that has no version definitions at all is accepted for every version.
void check_versions(const Map &map, LinkReport &report)
{
    for (int s = 0; s < map.scope_count; s++) {
        const Node &node = map.nodes[map.scope[s]];
        for (int i = 0; node.object != nullptr && i < node.object->version_need_count(); i++) {
            const VersionNeed &need = node.object->version_need(i);
            int other = loaded(map, need.file);
            if (other < 0 || need.weak)
                continue;
            const ElfObject *defining = map.nodes[other].object;
            if (defining != nullptr && defining->has_version_definitions() && !defining->defines_version(need.name))
                report.versions.add("%s of %s (needed by %s)", need.name, need.file, node.path);
        }
    }
}

// The node a reference binds to, or -1.
int bind(const Map &map, int from, const char *name, SymbolVersion version)
{
    const ElfObject *self = map.nodes[from].object;
    if (self->symbolic() && self->defines(name, version))
        return from;
    for (int s = 0; s < map.scope_count; s++) {
        const Node &node = map.nodes[map.scope[s]];
        if (node.object != nullptr && node.object->defines(name, version))
            return map.scope[s];
    }
    return -1;
}

// An unresolved reference that is not weak is listed as NAME or NAME@VERSION. A reference resolved
// into one of our libraries from an object that is not ours goes to `taken`.
void bind_all(const Map &map, LinkReport &report)
{
    for (int s = 0; s < map.scope_count; s++) {
        int from = map.scope[s];
        const ElfObject *object = map.nodes[from].object;
        for (uint32_t i = 0; object != nullptr && i < object->symbol_count(); i++) {
            bool weak = false;
            if (!object->is_reference(i, weak))
                continue;
            const char *name = object->symbol_name(i);
            SymbolVersion version = object->reference_version(i);
            int to = bind(map, from, name, version);
            if (to < 0 && !weak)
                report.undefined.add("%s%s%s", name, version.name != nullptr ? "@" : "",
                                     version.name != nullptr ? version.name : "");
            else if (to >= 0 && map.nodes[to].ours && !map.nodes[from].ours)
                report.taken.add("%s", name);
        }
    }
}

// The program must be node 0, since `requester` and `preload_list` treat index 0 as the program.
// Its origin is recomputed from the real file unless the loader runs it by path.
bool start(Map &map, const LinkRequest &request, LinkReport &report)
{
    Node *program = new_node(map, request.program, "", -1);
    origin_of(request.program, !request.run_by_loader, program->origin, sizeof program->origin);
    Status status = Status::ok();
    if (!read_file(request.program, *program->object, status)) {
        report.stopped = true;
        snprintf(report.why, sizeof report.why, "%s cannot be read as the loader reads it: %s", request.program,
                 status.why());
        return false;
    }
    add_to_scope(map, *program);
    // The loader itself is loaded by its PT_INTERP name, in the order only
    // where something needs it.
    if (request.interp != nullptr && request.interp[0] != '\0') {
        // The interpreter gets a node but no place in scope. It is dropped again when it cannot be
        // read.
        Node *interp = new_node(map, request.interp, request.interp, -1);
        if (!read_file(request.interp, *interp->object, status))
            map.count--;
    }
    if (!preload_list(map, request.preload, preload_separators, request, report))
        return false;
    // These nodes have their object destroyed and cleared, then are entered into scope, so a
    // DT_NEEDED of that name matches them instead of being searched.
    for (int i = 0; i < request.stand_in_count; i++) {
        Node *stand_in = new_node(map, request.stand_ins[i], request.stand_ins[i], -1);
        if (stand_in == nullptr)
            return false;
        stand_in->object->~ElfObject();
        stand_in->object = nullptr;
        add_to_scope(map, *stand_in);
    }
    return system_preload(map, request, report);
}

} // namespace

// Entries are formatted into a buffer of PATH_MAX + 256 bytes, so longer text is cut. Duplicates
// are dropped by string comparison, and once `max` items or the text buffer is full, further names
// are silently dropped.
void Names::add(const char *format, ...)
{
    char item[PATH_MAX + 256];
    va_list args;
    va_start(args, format);
    vsnprintf(item, sizeof item, format, args);
    va_end(args);
    for (int i = 0; i < count; i++) {
        if (strcmp(items[i], item) == 0)
            return;
    }
    size_t len = strlen(item) + 1;
    if (count == max || len > sizeof text - used)
        return;
    memcpy(text + used, item, len);
    items[count++] = text + used;
    used += len;
}

void link_program(const LinkRequest &request, LinkReport &report)
{
    // Zeroing the report also empties every `Names` list.
    memset(&report, 0, sizeof report);
    Map &map = empty_map();
    if (!start(map, request, report))
        return;
    // Breadth first: the scope grows behind the node being looked at.
    for (int s = 0; s < map.scope_count; s++) {
        int index = map.scope[s];
        const ElfObject *object = map.nodes[index].object;
        for (int n = 0; object != nullptr && n < object->needed_count(); n++) {
            const char *name = object->needed(n);
            Node *node = nullptr;
            // A false result means the look has stopped; `report.why` then already says why.
            if (!load(map, index, name, request, report, &node))
                return;
            if (node == nullptr) {
                report.missing.add("%s (needed by %s)", name, map.nodes[index].path);
                report.missing_names.add("%s", name);
            }
        }
    }
    check_versions(map, report);
    bind_all(map, report);
    // Starts at 1 to leave out the program itself.
    for (int s = 1; s < map.scope_count; s++) {
        const Node &node = map.nodes[map.scope[s]];
        if (node.object != nullptr && !node.ours && node.object->executable_stack())
            report.exec_stack.add("%s", node.path);
    }
}

namespace {

// Builds a fresh map holding only the program and searches for `soname` as if the program needed
// it. A find by path, by the program's own folders or by the system means a name given in
// `request.stand_ins` would hide it. This reuses the shared Map, so it cannot run during
// `link_program`.
Status stand_in_hides_nothing(const char *program, const LoaderFacts &loader, const char *soname)
{
    Map &map = empty_map();
    Node *node = new_node(map, program, "", -1);
    origin_of(program, true, node->origin, sizeof node->origin);
    Status status = Status::ok();
    if (!read_file(program, *node->object, status)) {
        node->object->~ElfObject();
        // With no object, `requester` gives no DT_RPATH or DT_RUNPATH, and the origin still comes
        // from the real file.
        node->object = nullptr;   // a script: LD_LIBRARY_PATH and the system still count
    }
    static Found found;
    Node *scratch = new_node(map, "", soname, 0);
    if (scratch == nullptr)
        return Status::ok();
    find_library(loader, requester(map, 0, LinkRequest{}), soname, *scratch->object, found);
    switch (found.where) {
    case Where::own:
    case Where::by_path:
        return Status::failed("%s: the program has its own %s (%s); a stand-in would hide it", soname, soname,
                              found.path);
    case Where::system: return Status::failed("%s: this system has %s; a stand-in would hide it", soname, soname);
    case Where::stops:
    case Where::nowhere: break;
    }
    return Status::ok();
}

// When the link stops, misses a library, or leaves nothing undefined, the answer is left to the
// loader. Otherwise the failure lists every undefined name and every name in `request.stand_ins`,
// each text cut at 400 bytes.
Status stand_ins_help(const LinkRequest &request)
{
    static LinkReport report;
    link_program(request, report);
    if (report.stopped || report.missing.count > 0 || report.undefined.count == 0)
        return Status::ok();
    char names[400] = "";
    size_t used = 0;
    for (int i = 0; i < report.undefined.count && used < sizeof names; i++)
        used += static_cast<size_t>(snprintf(names + used, sizeof names - used, " %s", report.undefined.items[i]));
    char asked[400] = "";
    used = 0;
    for (int i = 0; i < request.stand_in_count && used < sizeof asked; i++)
        used += static_cast<size_t>(snprintf(asked + used, sizeof asked - used, "%s%s", i > 0 ? " " : "",
                                             request.stand_ins[i]));
    return Status::failed("%s: a stand-in cannot help: the program needs names the libraries do not have:%s", asked,
                          names);
}

} // namespace

Status vet_stand_ins(const char *program, const ElfFacts &facts, const char *base, const char *const *names,
                     int count, bool binding)
{
    if (count == 0)
        return Status::ok();
    static LoaderFacts loader;
    built_in_loader_facts(facts.interp, loader);
    // Each name gets the hiding check before any binding check runs, and the first name that hides
    // a library decides the result.
    for (int i = 0; i < count; i++) {
        Status hides = stand_in_hides_nothing(program, loader, names[i]);
        if (!hides.is_ok())
            return hides;
    }
    // The binding check is made only when binding is set and the file is a program.
    if (!binding || facts.kind != Kind::program)
        return Status::ok();
    static char preload[max_preload + 1];
    if (!make_preload(base, "", getenv("LD_PRELOAD"), preload, sizeof preload))
        return Status::ok();   // the run refuses it, with the reason
    LinkRequest request{};
    request.program = program;
    request.interp = facts.interp;
    request.preload = preload;
    request.stand_ins = names;
    request.stand_in_count = count;
    request.base = base;
    request.loader = &loader;
    return stand_ins_help(request);
}

// Links without any `request.stand_ins`: a name counts as needed only when it appears in
// `missing_names`. Example: for names {libx.so.1}, with libx.so.1 missing from the search, the
// name is needed and the result is nullptr.
const char *stand_in_not_needed(const char *program, const ElfFacts &facts, const char *base,
                                const char *const *names, int count)
{
    if (count == 0 || facts.kind != Kind::program)
        return nullptr;
    static LoaderFacts loader;
    built_in_loader_facts(facts.interp, loader);
    static char preload[max_preload + 1];
    if (!make_preload(base, "", getenv("LD_PRELOAD"), preload, sizeof preload))
        return nullptr;
    LinkRequest request{};
    request.program = program;
    request.interp = facts.interp;
    request.preload = preload;
    request.base = base;
    request.loader = &loader;
    static LinkReport report;
    link_program(request, report);
    if (report.stopped)
        return nullptr;
    for (int i = 0; i < count; i++) {
        bool needed = false;
        for (int j = 0; j < report.missing_names.count && !needed; j++)
            needed = strcmp(report.missing_names.items[j], names[i]) == 0;
        if (!needed)
            return names[i];
    }
    return nullptr;
}
