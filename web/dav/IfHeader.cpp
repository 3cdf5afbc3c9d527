/*
 * Parses the WebDAV If header into lists of conditions and evaluates them against the state of
 * resources. The parser walks the text once with a single position, each step leaving it just
 * after what it consumed, and stops at the first error. Evaluation asks a callback for each
 * resource's state and succeeds as soon as one list has all its conditions met. A last helper
 * gathers the state tokens that the header names, whether or not their conditions hold.
 */
#include "web/dav/IfHeader.h"

#include <algorithm>
#include <utility>

namespace marlox {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class IfParser {
public:
    explicit IfParser(std::string_view text) : text_(text) {}

    // A tag applies to the lists after it until the next tag: "<a> (<x>) (<y>) <b> (<z>)" gives
    // two lists for a and one for b. Lists without a tag keep an empty resource.
    IfParseError Run(IfHeader& header) {
        header = IfHeader();
        bool sawTagged = false;
        bool sawUntagged = false;
        std::string tag;
        // True at the start because no tag is waiting for its list yet.
        bool tagHasList = true;
        // Counted across all lists, so the limit on conditions holds for the whole header and not
        // for each list.
        size_t conditions = 0;
        for (;;) {
            SkipSpace();
            if (AtEnd())
                break;
            const char c = text_[at_];
            if (c == '<') {
                if (!tagHasList)
                    return IF_ERR_SYNTAX;  // a tag followed by another tag, without a list
                std::string_view inside;
                if (const IfParseError error = Enclosed('<', '>', inside); error != IF_OK)
                    return error;
                if (inside.empty() || HasSpace(inside))
                    return IF_ERR_SYNTAX;
                tag.assign(inside);
                tagHasList = false;
                sawTagged = true;
                continue;
            }
            if (c != '(')
                return IF_ERR_SYNTAX;
            if (!sawTagged)
                sawUntagged = true;
            // Mixing shows only when an untagged list came first: in "(<x>) <b> (<y>)" the second
            // list finds both flags set. After a leading tag every list belongs to some tag, so
            // sawUntagged stays false.
            if (sawUntagged && sawTagged)
                return IF_ERR_MIXED;
            // Tested before the list is parsed, so a header with exactly kMaxIfLists lists passes
            // and the next "(" is refused.
            if (header.lists.size() == kMaxIfLists)
                return IF_ERR_TOO_MANY;
            IfList list;
            list.resource = tag;
            if (const IfParseError error = List(list, conditions); error != IF_OK)
                return error;
            header.lists.push_back(std::move(list));
            tagHasList = true;
        }
        if (!tagHasList)
            return IF_ERR_SYNTAX;  // a tag at the end, without a list
        // Reached when the text is empty or only white space.
        if (header.lists.empty())
            return IF_ERR_EMPTY;
        header.tagged = sawTagged;
        return IF_OK;
    }

private:
    bool AtEnd() const { return at_ >= text_.size(); }

    void SkipSpace() {
        while (!AtEnd() && IsSpace(text_[at_]))
            ++at_;
    }

    static bool HasSpace(std::string_view text) { return std::any_of(text.begin(), text.end(), IsSpace); }

    // At open: the text up to close (not included), the position after close.
    IfParseError Enclosed(char open, char close, std::string_view& inside) {
        if (AtEnd() || text_[at_] != open)
            return IF_ERR_SYNTAX;
        const size_t end = text_.find(close, at_ + 1);
        if (end == std::string_view::npos)
            return IF_ERR_UNTERMINATED;
        inside = text_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        return IF_OK;
    }

    // At "[": an entity tag, [W/]"opaque", then "]". A "]" may stand inside the quotes.
    IfParseError EntityTag(std::string& value) {
        ++at_;  // "["
        SkipSpace();
        const size_t start = at_;
        // at_ never goes beyond the size of the text, which matters here because substr throws for
        // a start past the end; at the end itself it yields an empty view.
        if (text_.substr(at_, 2) == "W/")
            at_ += 2;
        if (AtEnd())
            return IF_ERR_UNTERMINATED;
        if (text_[at_] != '"')
            return IF_ERR_SYNTAX;
        // The closing quote is searched for before any "]", so ["a]b"] gives the value "a]b" with
        // its quotes. There is no escape for a quote inside the tag.
        const size_t quote = text_.find('"', at_ + 1);
        if (quote == std::string_view::npos)
            return IF_ERR_UNTERMINATED;
        for (size_t i = at_ + 1; i < quote; ++i) {
            const auto byte = static_cast<unsigned char>(text_[i]);
            // Refuses control characters, the space and DEL inside the quotes; bytes from 0x80 up
            // are accepted.
            if (byte < 0x21 || byte == 0x7F)
                return IF_ERR_SYNTAX;
        }
        at_ = quote + 1;
        // The value keeps the quotes and any W/ prefix, the form that EntityTagsMatchWeakly
        // compares.
        value.assign(text_.substr(start, at_ - start));
        SkipSpace();
        if (AtEnd())
            return IF_ERR_UNTERMINATED;
        if (text_[at_] != ']')
            return IF_ERR_SYNTAX;
        ++at_;
        return IF_OK;
    }

    // At "(": conditions up to ")".
    IfParseError List(IfList& list, size_t& conditions) {
        ++at_;  // "("
        for (;;) {
            SkipSpace();
            if (AtEnd())
                return IF_ERR_UNTERMINATED;
            if (text_[at_] == ')') {
                ++at_;
                return list.conditions.empty() ? IF_ERR_EMPTY_LIST : IF_OK;
            }
            IfCondition condition;
            // The length is tested first so that the next two characters can be read; the word is
            // matched in either case.
            if (text_.size() - at_ >= 3 && (text_[at_] == 'N' || text_[at_] == 'n') &&
                (text_[at_ + 1] == 'o' || text_[at_ + 1] == 'O') && (text_[at_ + 2] == 't' || text_[at_ + 2] == 'T')) {
                condition.negated = true;
                at_ += 3;
                // "Not" is a word of its own: "Not<...>" is accepted, "Nothing" is not.
                if (!AtEnd() && !IsSpace(text_[at_]) && text_[at_] != '<' && text_[at_] != '[')
                    return IF_ERR_SYNTAX;
                SkipSpace();
                if (AtEnd())
                    return IF_ERR_UNTERMINATED;
            }
            if (text_[at_] == '<') {
                std::string_view inside;
                if (const IfParseError error = Enclosed('<', '>', inside); error != IF_OK)
                    return error;
                if (inside.empty() || HasSpace(inside))
                    return IF_ERR_SYNTAX;
                condition.value.assign(inside);
            } else if (text_[at_] == '[') {
                condition.entityTag = true;
                if (const IfParseError error = EntityTag(condition.value); error != IF_OK)
                    return error;
            } else {
                return IF_ERR_SYNTAX;
            }
            // The count rises before the test, so the condition numbered kMaxIfConditions is still
            // accepted and the one after it is not.
            if (++conditions > kMaxIfConditions)
                return IF_ERR_TOO_MANY;
            list.conditions.push_back(std::move(condition));
        }
    }

    std::string_view text_;
    size_t at_ = 0;
};

// Removes the weakness mark, so W/"1" and "1" both become "1" with its quotes.
std::string_view OpaquePart(std::string_view tag) {
    if (tag.substr(0, 2) == "W/")
        tag.remove_prefix(2);
    return tag;
}

}  // namespace

// On an error the lists parsed so far are discarded. Callers must act on the returned error,
// because IfHeaderHolds takes an emptied header as fulfilled.
IfParseError ParseIfHeader(std::string_view text, IfHeader& header) {
    IfParser parser(text);
    const IfParseError error = parser.Run(header);
    if (error != IF_OK)
        header = IfHeader();
    return error;
}

bool EntityTagsMatchWeakly(std::string_view a, std::string_view b) {
    const std::string_view left = OpaquePart(a);
    // The test for emptiness keeps two absent tags from counting as a match.
    return !left.empty() && left == OpaquePart(b);
}

bool IfHeaderHolds(const IfHeader& header, const IfStateLookup& lookup) {
    if (header.lists.empty())
        return true;
    // Lists of one tag follow each other: one lookup per run of the same tag, and a tag seen
    // before is looked up from the cache.
    std::vector<std::pair<std::string_view, IfResourceState>> known;
    for (const IfList& list : header.lists) {
        auto found =
            std::find_if(known.begin(), known.end(), [&](const auto& entry) { return entry.first == list.resource; });
        if (found == known.end()) {
            known.emplace_back(list.resource, lookup(list.resource));
            // emplace_back may move the elements, so the iterator is taken afresh; the reference
            // to the state below is likewise good only for this turn of the loop.
            found = known.end() - 1;
        }
        const IfResourceState& state = found->second;
        bool holds = true;
        for (const IfCondition& condition : list.conditions) {
            bool matches = false;
            // An entity tag never matches a resource that does not exist, so a negated one holds
            // there. Tokens are compared exactly and without regard to whether the resource
            // exists.
            if (condition.entityTag)
                matches = state.exists && EntityTagsMatchWeakly(condition.value, state.entityTag);
            else
                matches = std::find(state.tokens.begin(), state.tokens.end(), condition.value) != state.tokens.end();
            // A condition fails when the match equals the negation: a plain one that does not
            // match, or a "Not" one that does. One failure settles the list, and the next list
            // gets its turn.
            if (matches == condition.negated) {
                holds = false;
                break;
            }
        }
        if (holds)
            return true;
    }
    return false;
}

// Tokens under "Not" are included too, since naming a token submits it. The vector is added to,
// not cleared, and a token already in it is not repeated.
void SubmittedTokens(const IfHeader& header, std::vector<std::string>& tokens) {
    for (const IfList& list : header.lists) {
        for (const IfCondition& condition : list.conditions) {
            if (!condition.entityTag && std::find(tokens.begin(), tokens.end(), condition.value) == tokens.end())
                tokens.push_back(condition.value);
        }
    }
}

}  // namespace marlox
