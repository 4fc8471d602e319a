#pragma once
// The code-signing requirement that pins one exact executable by its code-directory hash.

#include "platform/CodeSigning.h"

#include <string>

namespace tarnvik::CodeIdentity {

// cdhash H"<40 hex digits>" of the running application.
std::string currentRequirement(platform::CodeSigning& signing = platform::CodeSigning::system());

// The requirement of a static code; throws HelperError "Cannot read code-signing identity".
std::string requirement(const platform::SecStaticCode& code,
                        platform::CodeSigning& signing = platform::CodeSigning::system());

} // namespace tarnvik::CodeIdentity
