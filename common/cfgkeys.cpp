/*
 * Checks a parsed libconfig tree against constant tables of known keys, each a cfg_key with a
 * kind, a member table and integer bounds. It warns about unknown or misplaced keys, and it
 * refuses at ERR integers outside their bounds and literals too wide for their bits. Each checker
 * returns the number of messages it logged. setting_path, setting_place, setting_value and
 * where_is build the naming parts of these messages and of appcfg.cpp's refusals: the full dotted
 * path, the value, the line and any included file.
 */
#include "cfgkeys.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appcfg.h"
#include "config.h"
#include "cfgtext.h"
#include "log.h"
#include "txtesc.h"

LOG_MODULE(LM_DEFAULT);

namespace {

// The prefix of every message here, the same one appcfg.cpp's range refusals use.
constexpr const char FN[] = "load_config";
// Room for a text value shown in a message: a line, whatever the text.
constexpr size_t VALUE_EXCERPT_ROOM = 80;

const cfg_key *find(std::span<const cfg_key> known, const char *name)
{
    // A null name matches no key, which also keeps refuse_out_of_range's strcmp away from unnamed
    // settings.
    for (const cfg_key &k : known)
        if (name && strcmp(k.name, name) == 0) return &k;
    return nullptr;
}

std::string child_path(const char *path, const char *name)
{
    // Path "tavel" and name "log" give "tavel.log"; an empty path gives just "log".
    return *path ? std::string(path) + "." + (name ? name : "?") : std::string(name ? name : "?");
}

// The groups of a listener list, named path[1], path[2], ...; elements past
// MAX_LISTENERS are never read.
size_t warn_listener_list(const config_setting_t *list, const std::string &path,
                          std::span<const cfg_key> members)
{
    size_t warned = 0;
    const int count = config_setting_length(list);
    for (int e = 0; e < count; ++e) {
        const config_setting_t *el = config_setting_get_elem(list, unsigned(e));
        // e is 0-based while messages count from 1, so the fifth element is the first warned.
        // Non-group elements within the limit pass silently here; get_listeners refuses them at
        // load.
        if (size_t(e) >= MAX_LISTENERS) {
            log_warn("%s: listener %d of %s%s ignored: at most %zu are read\n", FN, e + 1,
                     path.c_str(), setting_place(el).c_str(), MAX_LISTENERS);
            ++warned;
        } else if (config_setting_is_group(el)) {
            const std::string at = path + "[" + std::to_string(e + 1) + "]";
            warned += warn_unknown_keys(el, at.c_str(), members);
        }
    }
    return warned;
}

// Every named setting under s, in the order of the text that assigned
// them (libconfig keeps a group's settings in that order).
void collect_named(const config_setting_t *s, std::vector<const config_setting_t *> *named)
{
    // Pre-order, a group before its children. setting_at indexes this vector with w.setting, so
    // that index must count settings in this same order.
    if (config_setting_name(s)) named->push_back(s);
    const int n = config_setting_is_aggregate(s) ? config_setting_length(s) : 0;
    for (int i = 0; i < n; ++i) collect_named(config_setting_get_elem(s, unsigned(i)), named);
}

// The name the configuration gives the file of s (null: the main file).
const char *source_file(const config_setting_t *s)
{
    // The root's hook is read as the cfg_text that cfg_file_name uses to name s's source file.
    const config_setting_t *root = s;
    while (config_setting_parent(root)) root = config_setting_parent(root);
    return cfg_file_name(static_cast<const cfg_text *>(config_setting_get_hook(root)),
                         config_setting_source_file(s));
}

// The integer setting the literal w gives its value to: the setting the
// text assigned in w's place, or the element of its lists or arrays that w
// names; null when the tree does not hold it.
const config_setting_t *setting_at(const std::vector<const config_setting_t *> &named,
                                   const wide_literal &w)
{
    // A bad index gives null, and refuse_wide_literals then falls back to the literal's own name.
    if (w.setting < 0 || size_t(w.setting) >= named.size()) return nullptr;
    const config_setting_t *s = named[size_t(w.setting)];
    if (w.name != config_setting_name(s)) return nullptr;
    // Each entry steps into a list or array element; elems {1} selects the second element.
    for (const int e : w.elems) {
        if (!config_setting_is_list(s) && !config_setting_is_array(s)) return nullptr;
        s = config_setting_get_elem(s, unsigned(e));
        if (!s) return nullptr;
    }
    const int t = config_setting_type(s);
    // Only an integer setting is accepted as the literal's target.
    return t == CONFIG_TYPE_INT || t == CONFIG_TYPE_INT64 ? s : nullptr;
}

}  // namespace

std::string setting_place(const config_setting_t *s)
{
    std::string out = " at line " + std::to_string(config_setting_source_line(s));
    if (const char *file = source_file(s)) out += std::string(" of ") + file;
    return out;
}

std::string setting_path(const config_setting_t *s)
{
    std::string out;
    // Built from the leaf upward, with no dot before a bracket. An alias in the second user
    // element gives "alias", then "[2].alias", then "user[2].alias", then
    // "listener.user[2].alias".
    for (; s && !config_setting_is_root(s); s = config_setting_parent(s)) {
        const char *name = config_setting_name(s);
        std::string part = name ? std::string(name)
                                : "[" + std::to_string(config_setting_index(s) + 1) + "]";
        if (!out.empty() && out[0] != '[') part += ".";
        out = part + out;
    }
    return out;
}

std::string setting_value(const config_setting_t *s)
{
    char num[32];
    switch (config_setting_type(s)) {
    case CONFIG_TYPE_INT: snprintf(num, sizeof(num), "%d", config_setting_get_int(s)); return num;
    case CONFIG_TYPE_INT64:
        // Printed with the long-literal suffix, e.g. "5000000000L".
        snprintf(num, sizeof(num), "%lldL", config_setting_get_int64(s));
        return num;
    case CONFIG_TYPE_FLOAT:
        snprintf(num, sizeof(num), "%g", config_setting_get_float(s));
        return num;
    case CONFIG_TYPE_BOOL: return config_setting_get_bool(s) ? "true" : "false";
    case CONFIG_TYPE_STRING: {
        // The text is escaped and bounded by VALUE_EXCERPT_ROOM, then quoted, so a long or
        // multi-line string keeps the message on one line.
        const esc_buf<VALUE_EXCERPT_ROOM> text(config_setting_get_string(s));
        return std::string("\"") + text.c_str() + "\"";
    }
    case CONFIG_TYPE_GROUP: return "{...}";
    case CONFIG_TYPE_LIST: return "(...)";
    case CONFIG_TYPE_ARRAY: return "[...]";
    default: return "?";
    }
}

setting_where where_is(const config_setting_t *setting, const char *path)
{
    // The same look-up as appcfg.cpp's find_key, so both name the key the loader read.
    const config_setting_t *s =
        setting ? config_setting_lookup(const_cast<config_setting_t *>(setting), path)
        : g_libcfg.root ? config_lookup(&g_libcfg, path) : nullptr;
    if (s) return {setting_path(s), setting_place(s)};
    // A missing key has no line, so the place is empty and the path is the setting's path plus the
    // key, e.g. "listener.max_to_accept".
    std::string prefix = setting ? setting_path(setting) : std::string();
    return {prefix.empty() ? std::string(path) : prefix + "." + path, std::string()};
}

size_t warn_unknown_keys(const config_setting_t *group, const char *path,
                         std::span<const cfg_key> known) noexcept
{
    size_t warned = 0;
    const int n = config_setting_length(group);
    for (int i = 0; i < n; ++i) {
        const config_setting_t *s = config_setting_get_elem(group, unsigned(i));
        const char *name = config_setting_name(s);
        const std::string at = child_path(path, name);
        const cfg_key *k = find(known, name);
        if (!k) {
            log_warn("%s: unknown setting %s%s ignored\n", FN, at.c_str(),
                     setting_place(s).c_str());
            ++warned;
        } else if (k->kind == CK_VALUE || k->kind == CK_INT) {
            continue;
        } else if (config_setting_is_group(s)) {
            warned += warn_unknown_keys(s, at.c_str(), k->members);
        } else if (k->kind == CK_LISTENERS && config_setting_is_list(s)) {
            warned += warn_listener_list(s, at, k->members);
        } else {
            // A CK_GROUP key given a list, or a CK_LISTENERS key given neither a group nor a list,
            // is counted as a warning.
            log_warn("%s: setting %s%s ignored: %s expected\n", FN, at.c_str(),
                     setting_place(s).c_str(),
                     k->kind == CK_GROUP ? "a group" : "a group or a list");
            ++warned;
        }
    }
    return warned;
}

size_t refuse_out_of_range(const config_setting_t *group, const char *path,
                           std::span<const cfg_key> known, const char *skip) noexcept
{
    size_t refused = 0;
    const int n = config_setting_length(group);
    for (int i = 0; i < n; ++i) {
        const config_setting_t *s = config_setting_get_elem(group, unsigned(i));
        const char *name = config_setting_name(s);
        const cfg_key *k = find(known, name);
        // skip lets the caller leave one named key out of the check.
        if (!k || (skip && strcmp(name, skip) == 0)) continue;
        const std::string at = child_path(path, name);
        const int type = config_setting_type(s);
        // Both integer types are read as 64 bits and compared inclusively; max_to_accept = 0
        // against 1..65536 is refused.
        if (k->kind == CK_INT && (type == CONFIG_TYPE_INT || type == CONFIG_TYPE_INT64)) {
            const long long v = config_setting_get_int64(s);
            if (v < k->lo || v > k->hi) {
                log_err("%s: %s=%lld%s must be %lld..%lld\n", FN, at.c_str(), v,
                        setting_place(s).c_str(), k->lo, k->hi);
                ++refused;
            }
        } else if ((k->kind == CK_GROUP || k->kind == CK_LISTENERS) &&
                   config_setting_is_group(s)) {
            refused += refuse_out_of_range(s, at.c_str(), k->members, nullptr);
        } else if (k->kind == CK_LISTENERS && config_setting_is_list(s)) {
            const int count = config_setting_length(s);
            // The same MAX_LISTENERS cap that get_listeners applies, so only the elements that
            // load are checked.
            for (int e = 0; e < count && size_t(e) < MAX_LISTENERS; ++e) {
                const config_setting_t *el = config_setting_get_elem(s, unsigned(e));
                const std::string el_at = at + "[" + std::to_string(e + 1) + "]";
                if (config_setting_is_group(el))
                    refused += refuse_out_of_range(el, el_at.c_str(), k->members, nullptr);
            }
        }
    }
    return refused;
}

size_t refuse_wide_literals(const config_t *cf, const std::vector<wide_literal> &wide) noexcept
{
    const config_setting_t *root = cf ? config_root_setting(cf) : nullptr;
    std::vector<const config_setting_t *> named;
    if (root) collect_named(root, &named);
    for (const wide_literal &w : wide) {
        const config_setting_t *s = setting_at(named, w);
        // A literal the tree does not hold is named by its own text name instead of a full path.
        const std::string name = s ? setting_path(s) : w.name;
        std::string place = " at line " + std::to_string(w.line);
        if (!w.file.empty()) place += " of " + w.file;
        log_err("%s: %s=%s%s does not fit in %d bits\n", FN, name.c_str(), w.text.c_str(),
                place.c_str(), w.bits);
    }
    // The count equals the number of literals passed, one message each.
    return wide.size();
}
