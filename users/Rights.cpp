/*
 * Joins the rights table's names into one text.
 */
#include "users/Rights.h"

namespace marlox {

std::string RightNamesText() {
    std::string text;
    // Stops before index 11, the count's "num_rights".
    for (int i = 0; i < kNumRights; ++i) {
        if (i != 0)
            text += ',';
        text += RightName(i);
    }
    return text;
}

}  // namespace marlox
