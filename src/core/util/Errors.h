// Exception types of the program. The message is the product's own text and nothing more;
// catchers add context. Subclasses exist only where a catcher must branch on the kind.
#pragma once

#include <stdexcept>
#include <string>

namespace util {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace util
