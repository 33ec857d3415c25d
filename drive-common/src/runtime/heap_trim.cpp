/*
 * Has glibc release free heap memory, ignoring whether any was released.
 */
#include "runtime/heap_trim.hpp"

#include <malloc.h>

namespace zimbrel::common {

void trim_heap() { (void)malloc_trim(0); }

}  // namespace zimbrel::common
