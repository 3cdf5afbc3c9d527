#pragma once
// IfHeader: the WebDAV "If" request header, parsed and evaluated.
//
//   If           = 1*untagged-list | 1*( resource-tag 1*list )
//   list         = "(" 1*condition ")"
//   condition    = [ "Not" ] ( "<" state-token ">" | "[" entity-tag "]" )
//   resource-tag = "<" absolute-URI or absolute path ">"
//
// White space may stand between any two of these. A header holds either untagged lists (they
// are about the request's own URL) or tagged lists (each about the resource its tag names,
// until the next tag), never both. The header holds when any one of its lists holds (OR); a
// list holds when every condition in it holds (AND). A state token holds when the resource is
// locked by a lock with that token (on the resource itself or on a folder above it with depth
// infinity); an entity tag holds when it is the resource's current one (compared weakly: a
// "W/" on either side is ignored, as clients send back what they were given). "Not" inverts.
// A resource that does not exist has no lock and no entity tag, so "Not" of anything holds
// there; a tag naming another server names a resource this server does not have.
//
// Every state token written in the header, negated or not, is "submitted": a write to a
// locked resource needs the token of one of its locks among them (LockStore.h).
//
// Limits: at most kMaxIfLists lists and kMaxIfConditions conditions in all, so an
// evaluation costs a bounded number of lookups whatever the client sends.
//
// Threads: the parser and the evaluator are pure functions; a parsed header belongs to its
// caller.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace marlox {

constexpr size_t kMaxIfLists = 64;
constexpr size_t kMaxIfConditions = 256;

struct IfCondition {
    bool negated = false;
    bool entityTag = false;  // else a state token
    // The state token without its angle brackets ("opaquelocktoken:...", "DAV:no-lock"), or
    // the entity tag as written inside the brackets ("\"abc\"", "W/\"abc\"").
    std::string value;
};

struct IfList {
    // Empty for an untagged list; else the tag without its angle brackets, as written.
    std::string resource;
    std::vector<IfCondition> conditions;
};

struct IfHeader {
    std::vector<IfList> lists;
    bool tagged = false;
};

enum IfParseError : uint8_t {
    IF_OK = 0,
    IF_ERR_EMPTY,         // no list at all
    IF_ERR_SYNTAX,        // not of the grammar above
    IF_ERR_MIXED,         // tagged and untagged lists in one header
    IF_ERR_EMPTY_LIST,    // "()"
    IF_ERR_TOO_MANY,      // more lists or conditions than the limits
    IF_ERR_UNTERMINATED,  // a "<", "[", "(" or quoted string left open
};

// Parses the header's value into header (replaced). IF_OK when it is of the grammar.
IfParseError ParseIfHeader(std::string_view text, IfHeader& header);

// What the evaluator needs to know of one resource.
struct IfResourceState {
    bool exists = false;
    std::string entityTag;            // its current strong tag, with quotes; empty without one
    std::vector<std::string> tokens;  // the tokens of every lock that covers it
};

// The state of the resource a list is about: resource is the list's tag, empty for the request's
// own URL. Called at most once per distinct tag during one evaluation.
using IfStateLookup = std::function<IfResourceState(std::string_view resource)>;

// Whether the header holds (any list holds). An empty header holds.
bool IfHeaderHolds(const IfHeader& header, const IfStateLookup& lookup);

// Appends every state token written in the header (negated or not) to tokens, once each.
void SubmittedTokens(const IfHeader& header, std::vector<std::string>& tokens);

// Whether two entity tags match by the weak comparison (their opaque parts are equal).
bool EntityTagsMatchWeakly(std::string_view a, std::string_view b);

}  // namespace marlox
