// libFuzzer target: the WebDAV If header. Whatever the bytes, the parser stays within its
// limits; a header it accepts, written back in the grammar's plain form, parses to the same
// lists; and its evaluation looks each tag up at most once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "web/dav/IfHeader.h"

namespace {

using namespace marlox;

void Check(bool condition) {
    if (!condition)
        std::abort();
}

std::string Written(const IfHeader& header) {
    std::string out;
    for (const IfList& list : header.lists) {
        if (!list.resource.empty())
            out += "<" + list.resource + "> ";
        out += "(";
        for (const IfCondition& condition : list.conditions) {
            if (condition.negated)
                out += "Not ";
            out += condition.entityTag ? "[" + condition.value + "] " : "<" + condition.value + "> ";
        }
        out += ") ";
    }
    return out;
}

bool Same(const IfHeader& a, const IfHeader& b) {
    if (a.tagged != b.tagged || a.lists.size() != b.lists.size())
        return false;
    for (size_t i = 0; i < a.lists.size(); ++i) {
        const IfList& x = a.lists[i];
        const IfList& y = b.lists[i];
        if (x.resource != y.resource || x.conditions.size() != y.conditions.size())
            return false;
        for (size_t j = 0; j < x.conditions.size(); ++j) {
            const IfCondition& p = x.conditions[j];
            const IfCondition& q = y.conditions[j];
            if (p.negated != q.negated || p.entityTag != q.entityTag || p.value != q.value)
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    IfHeader header;
    const IfParseError error = ParseIfHeader(text, header);
    if (error != IF_OK) {
        Check(header.lists.empty());
        return 0;
    }
    Check(!header.lists.empty() && header.lists.size() <= kMaxIfLists);
    size_t conditions = 0;
    for (const IfList& list : header.lists) {
        Check(!list.conditions.empty());
        Check(list.resource.empty() != header.tagged);
        conditions += list.conditions.size();
    }
    Check(conditions <= kMaxIfConditions);

    IfHeader again;
    Check(ParseIfHeader(Written(header), again) == IF_OK);
    Check(Same(header, again));

    // Every resource is locked by the tokens its tag's length chooses and carries its own tag
    // as entity tag.
    std::map<std::string, int> lookups;
    const IfStateLookup lookup = [&](std::string_view resource) {
        Check(++lookups[std::string(resource)] == 1);
        IfResourceState state;
        state.exists = resource.size() % 3 != 0;
        state.entityTag = "\"" + std::string(resource) + "\"";
        if (resource.size() % 2 == 0)
            state.tokens.emplace_back("DAV:no-lock");
        return state;
    };
    (void)IfHeaderHolds(header, lookup);
    std::vector<std::string> tokens;
    SubmittedTokens(header, tokens);
    Check(tokens.size() <= conditions);
    return 0;
}
