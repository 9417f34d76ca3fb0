// Work split over the library's intra-op threads from an extension. The library's own
// parallel_for is a header template whose threads come from a compiler pragma, so in code built
// without that pragma enabled it runs on the calling thread alone; the tensor iterator's loop
// is compiled into the library and splits its range over the same threads the library's own
// kernels use.
#pragma once

#include <cstdint>
#include <functional>

namespace maskwright {

// f(begin, end) for consecutive chunks of [0, n), at least `grain` items each, possibly on
// several threads at once; the chunks cover the range exactly once. f must not call Python.
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f);

}  // namespace maskwright
