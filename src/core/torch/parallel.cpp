// Work split over the library's intra-op threads, through the tensor iterator's loop.
#include "core/torch/parallel.h"

#include <ATen/ATen.h>
#include <ATen/ThreadLocalState.h>
#include <ATen/TensorIterator.h>

#include <exception>
#include <mutex>

namespace kit {

void parallel_for(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
    if (n <= 0) return;
    // The iterator walks the task numbers 0 .. n - 1; each chunk starts at the number it holds.
    at::Tensor tasks = at::arange(n, at::kLong);
    at::TensorIterator iter = at::TensorIteratorConfig()
                                  .add_output(tasks)
                                  .check_all_same_dtype(false)
                                  .set_check_mem_overlap(false)
                                  .resize_outputs(false)
                                  .build();
    // Worker threads start with their own defaults (gradient recording on): the caller's state
    // goes with every chunk.
    const at::ThreadLocalState caller;
    std::exception_ptr failure;
    std::mutex lock;
    iter.for_each(
        [&](char** data, const int64_t* strides, int64_t size0, int64_t size1) {
            at::ThreadLocalStateGuard state(caller);
            for (int64_t j = 0; j < size1; ++j) {
                const int64_t first = *reinterpret_cast<const int64_t*>(data[0] + j * strides[1]);
                try {
                    f(first, first + size0);
                } catch (...) {
                    std::lock_guard<std::mutex> guard(lock);
                    if (!failure) failure = std::current_exception();
                }
            }
        },
        grain);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kit
