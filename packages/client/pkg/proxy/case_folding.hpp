#pragma once

namespace vantorel::proxy {

// The simple case folding of one code point (Unicode's CaseFolding.txt,
// statuses C and S): the characters that compare equal without regard to
// case fold to the same value; the others fold to themselves.
char32_t SimpleFold(char32_t r);

}  // namespace vantorel::proxy
