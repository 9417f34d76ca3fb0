// Work split over PyTorch's intra-op threads from an extension, the threads its own kernels
// use (as many as torch.set_num_threads gives). The library's at::parallel_for is a header
// template whose threads come from a compiler pragma, so in code built without that pragma it
// runs on the calling thread alone, and enabling the pragma here would bring a second
// threading runtime into the process; the tensor iterator's loop is compiled into the library
// and splits its range over the library's own threads.
#pragma once

#include <cstdint>
#include <functional>

namespace kit {

// f(begin, end) for consecutive chunks of [0, n), at least `grain` items each (one chunk when
// n < grain or one thread is given), possibly on several threads at once; the chunks cover the
// range exactly once. Each chunk runs under the caller's thread-local state (grad mode,
// inference mode, dispatch guards), so tensor steps inside a chunk behave as on the calling
// thread. Where the chunks fall depends on the thread count: a result that must not depend on
// it combines per-item or fixed-size-block values in a fixed order. f must not call Python;
// the first exception a chunk throws is rethrown here once every chunk has ended.
void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f);

}  // namespace kit
