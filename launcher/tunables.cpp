/*
 * Reads GLIBC_TUNABLES strings and builds the one the program gets. for_each_item splits a string
 * at ':' for the readers. make_tunables runs tunables_valid and then sets_tunable on the user's
 * string to decide whether execstack_setting goes ahead of it.
 */
#include "tunables.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Each ':'-separated item of the string in turn.
template <typename Each>
void for_each_item(const char *tunables, Each each)
{
    // The item++ steps over the ':' that ended the previous item, so "a::b" gives "a", "" and "b",
    // and an empty string gives one empty item.
    for (const char *item = tunables;; item++) {
        size_t len = strcspn(item, ":");
        each(item, len);
        item += len;
        if (*item == '\0')
            return;
    }
}

} // namespace

bool tunables_valid(const char *tunables)
{
    // Only the last item decides: "a=1:b" is invalid, and so is "".
    const char *last = strrchr(tunables, ':');
    last = last != nullptr ? last + 1 : tunables;
    return strchr(last, '=') != nullptr;
}

bool sets_tunable(const char *tunables, const char *name)
{
    size_t name_len = strlen(name);
    bool sets = false;
    for_each_item(tunables, [&](const char *item, size_t len) {
        // Requiring len > name_len keeps item[name_len] inside the item, so
        // "glibc.rtld.execstack2=1" does not match.
        sets = sets || (len > name_len && strncmp(item, name, name_len) == 0 && item[name_len] == '=');
    });
    return sets;
}

int execstack_value(const char *tunables)
{
    size_t name_len = strlen(execstack_tunable);
    int value = execstack_default;
    for_each_item(tunables, [&](const char *item, size_t len) {
        if (len <= name_len || strncmp(item, execstack_tunable, name_len) != 0 || item[name_len] != '=')
            return;
        char text[32];
        // For "glibc.rtld.execstack=2", len 22 minus name_len 20 minus 1 gives text_len 1.
        size_t text_len = len - name_len - 1;
        if (text_len == 0 || text_len >= sizeof text)
            return;
        memcpy(text, item + name_len + 1, text_len);
        text[text_len] = '\0';
        char *end = nullptr;
        unsigned long number = strtoul(text, &end, 0);
        // The sign checks stop strtoul from turning "-1" into a huge number. A later match
        // overwrites value, so the last one wins.
        if (*end == '\0' && text[0] != '-' && text[0] != '+' && number <= 2)
            value = static_cast<int>(number);
    });
    return value;
}

Tunables make_tunables(const char *user, char *out, size_t size)
{
    if (user == nullptr || user[0] == '\0') {
        snprintf(out, size, "%s", execstack_setting);
        return Tunables::ours_alone;
    }
    Tunables which = Tunables::ours_ahead;
    if (!tunables_valid(user))
        which = Tunables::user_invalid;
    else if (sets_tunable(user, execstack_tunable))
        which = Tunables::user_sets;
    else if (strlen(execstack_setting) + 1 + strlen(user) >= size)
        which = Tunables::user_too_long;
    if (which == Tunables::ours_ahead)
        snprintf(out, size, "%s:%s", execstack_setting, user);
    else
        snprintf(out, size, "%s", user);
    return which;
}
