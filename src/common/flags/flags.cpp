/*
 * Binds named command-line options to variables the caller owns and fills them from a list of
 * words. Each definition writes its default through the target pointer at once and records the
 * option. Parse then looks names up in those records and stores values through the same pointers,
 * so definitions come first and the targets must outlive parsing. A word that cannot be used
 * prints its message with the usage listing to the output stream and comes back as an error.
 */
#include "common/flags/flags.hpp"

#include <algorithm>
#include <type_traits>

#include "common/text/text.hpp"

namespace flags {

namespace {

// Merges the call operators of several lambdas into one object, so std::visit picks the lambda by
// the pointer type held. A new Target alternative needs a lambda in both visits below, or they no
// longer compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Aggregate deduction does it alone in C++20; clang 16 still needs the guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Stores `value` in the flag's target; gives the reason when it cannot be
// read ("parse error", "value out of range").
std::optional<std::string> setValue(const auto& target, const std::string& value) {
    // The scalar branches assign only after a successful read, so a bad value leaves the target as
    // it was.
    return std::visit(Overloaded{
                          [&](std::string* t) -> std::optional<std::string> {
                              *t = value;
                              return std::nullopt;
                          },
                          [&](bool* t) -> std::optional<std::string> {
                              auto b = ParseBool(value);
                              if (!b) return "parse error";
                              *t = *b;
                              return std::nullopt;
                          },
                          [&](std::int64_t* t) -> std::optional<std::string> {
                              auto n = ParseInt(value);
                              // Passes the reader's own message on, which keeps a number out of
                              // range distinct from a malformed one.
                              if (!n) return n.error().message();
                              *t = *n;
                              return std::nullopt;
                          },
                          [&](Duration* t) -> std::optional<std::string> {
                              auto d = ParseDuration(value);
                              // ParseDuration gives nullopt for malformed and out-of-range text
                              // alike, so both read as a parse error here.
                              if (!d) return "parse error";
                              *t = *d;
                              return std::nullopt;
                          },
                          [&](std::vector<std::string>* t) -> std::optional<std::string> {
                              // Appending keeps every occurrence in order, while the other kinds
                              // keep just the last value given.
                              t->push_back(value);
                              return std::nullopt;
                          },
                      },
                      target);
}

// The word after the option name in the listing; booleans have none.
std::string_view typeWord(const auto& target) {
    return std::visit(Overloaded{
                          [](std::string*) { return std::string_view("string"); },
                          [](bool*) { return std::string_view(); },
                          [](std::int64_t*) { return std::string_view("int"); },
                          [](Duration*) { return std::string_view("duration"); },
                          [](std::vector<std::string>*) { return std::string_view("value"); },
                      },
                      target);
}

}  // namespace

FlagSet::FlagSet(std::string name, std::FILE* out) : name_(std::move(name)), out_(out) {}

void FlagSet::define(std::string name, std::string help, Target target, std::string defaultText) {
    flags_.push_back({std::move(name), std::move(help), target, std::move(defaultText)});
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string help) {
    *target = def;
    // An empty default text makes Usage leave out the "(default ...)" part, so the quoted form is
    // used only when there is something to show.
    define(std::move(name), std::move(help), target, def.empty() ? "" : text::Quote(def));
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string help) {
    *target = def;
    define(std::move(name), std::move(help), target, def ? "true" : "");
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t def, std::string help) {
    *target = def;
    define(std::move(name), std::move(help), target, def == 0 ? "" : std::to_string(def));
}

// The types are written as flags::Duration because inside the class the plain name means this
// method.
void FlagSet::Duration(flags::Duration* target, std::string name, flags::Duration def,
                       std::string help) {
    *target = def;
    define(std::move(name), std::move(help), target,
           def == flags::Duration::zero() ? "" : FormatDuration(def));
}

void FlagSet::List(std::vector<std::string>* target, std::string name, std::string help) {
    // Lists have no default, so elements already in the target are removed before parsing appends
    // to it.
    target->clear();
    define(std::move(name), std::move(help), target, "");
}

// The pointer refers into flags_, so a later definition may invalidate it.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
    // A later definition of the same name wins, as its target is the live one.
    for (auto it = flags_.rbegin(); it != flags_.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

// The returned error holds the message alone; the usage text goes only to the stream.
Error FlagSet::fail(std::string message) const {
    std::string shown = message + "\n" + Usage();
    std::fwrite(shown.data(), 1, shown.size(), out_);
    std::fflush(out_);
    return Error(std::move(message));
}

// Options end at the first word that is not one: "-n 5 x -v" with an integer n stores 5 and
// returns "x" and "-v". Values stored before a failing word stay in their targets.
Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& word = args[i];
        // A lone "-" or a word without a dash is the first non-option word.
        if (word.size() < 2 || word[0] != '-') break;
        std::size_t dashes = 1;
        if (word[1] == '-') {
            dashes = 2;
            if (word.size() == 2) {  // "--" ends the options and is dropped
                ++i;
                break;
            }
        }
        std::string name = word.substr(dashes);
        // Rejects forms such as "---x" and "-=x", which would leave no usable name.
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return std::unexpected(fail("bad flag syntax: " + word));
        // Moves past the option now, so that args[i] below is the word after it.
        ++i;

        std::optional<std::string> value;
        // Only the first "=" splits: "-a=b=c" gives the name "a" and the value "b=c". "-a=" gives
        // an empty value, which still counts as given.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }

        const Flag* flag = find(name);
        if (!flag) {
            // Reached only when the lookup failed, so a program can define its own "help" or "h".
            // The listing is printed here without an error message above it.
            if (name == "help" || name == "h") {
                const std::string usage = Usage();
                std::fwrite(usage.data(), 1, usage.size(), out_);
                std::fflush(out_);
                return Fail("flag: help requested");
            }
            return std::unexpected(fail("flag provided but not defined: -" + name));
        }

        // A missing value becomes "true", which ParseBool accepts. The failure branch is therefore
        // reached only with an explicit value, and reading *value there is valid.
        if (std::holds_alternative<bool*>(flag->target)) {
            // A boolean takes its value only after "="; the next word is
            // never its value.
            if (auto why = setValue(flag->target, value.value_or("true")))
                return std::unexpected(fail("invalid boolean value " + text::Quote(*value) +
                                            " for -" + name + ": " + *why));
            continue;
        }
        if (!value) {
            if (i == args.size()) return std::unexpected(fail("flag needs an argument: -" + name));
            // The next word is taken even when it starts with a dash, so "-n -5" stores -5.
            value = args[i++];
        }
        if (auto why = setValue(flag->target, *value))
            return std::unexpected(
                fail("invalid value " + text::Quote(*value) + " for flag -" + name + ": " + *why));
    }
    return std::vector<std::string>(args.begin() + std::ptrdiff_t(i), args.end());
}

std::string FlagSet::Usage() const {
    std::vector<const Flag*> sorted;
    // For a name defined twice, find returns the later entry, so the listing shows each name once
    // with the help of the live target.
    for (const auto& f : flags_)
        if (find(f.name) == &f) sorted.push_back(&f);
    // Pointers are sorted instead of the flags themselves, leaving the definition order that find
    // depends on untouched.
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });

    std::string out = "Usage of " + name_ + ":\n";
    for (const Flag* f : sorted) {
        out += "  -" + f->name;
        // With an int option "port" the line reads "  -port int"; a boolean ends after its name.
        if (auto type = typeWord(f->target); !type.empty()) {
            out += ' ';
            out += type;
        }
        // The help text goes on its own line; continuation lines keep the
        // same indent.
        out += "\n    \t";
        for (char c : f->help) {
            out += c;
            if (c == '\n') out += "    \t";
        }
        if (!f->defaultText.empty()) out += " (default " + f->defaultText + ")";
        out += '\n';
    }
    return out;
}

}  // namespace flags
