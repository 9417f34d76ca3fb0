// The vector kernels of cross_entropy2d's walk along the class planes: without a resize, where
// each class's scores lie unit-stride along a row, each pixel's maximum, sum of exponentials,
// loss and gradient are taken a vector of neighbouring pixels at a time, reading the scores in
// place and writing the gradient into the planes of [N, C, H, W]. Plain C++: no tensor types.
#pragma once

#include <cstdint>
#include <string>

namespace maskwright {
namespace planes {

// A run of pixels: pixel i's score of class c at x[c * sc + i], its label lab[i] (-1 when
// ignored) and its weight wp[i] (0 when ignored). The forward step writes each pixel's loss
// (0 when ignored) and, when max and log_sum are given, its largest score and the log of its
// sum of exponentials (of the scores less that maximum); the backward step reads those two and
// writes the gradient of class c at grad[c * gc + i], wp[i] being the pixel's loss gradient
// there (0 when ignored). The two stay apart so that the backward step's log-probability
// (score - max) - log_sum is rounded at the scale of score - max, not of the scores.
struct Run {
    const float* x;
    int64_t sc, C, n;
    const int32_t* lab;
    const float* wp;  // forward: the weights; backward: the loss gradients
    float* loss;
    float* max;
    float* log_sum;
    float* grad;
    int64_t gc;
    float* buf;  // the kernels' own, buffer_floats(C) floats
};

// The forward step takes sixteen pixels at a time, one cache line of each class plane.
constexpr int64_t kChunk = 16;

// The floats of a run's buffer for C classes: a chunk of each plane, and a last partial chunk
// staged whole with its labels, weights and results.
constexpr int64_t buffer_floats(int64_t C) { return kChunk * (2 * C + 5); }

enum class Kernel { kPortable, kAvx2, kAvx512 };

// The widest kernel the processor has, as far as the library's own processor capability goes
// ("AVX512", "AVX2", "DEFAULT", ...: ATEN_CPU_CAPABILITY narrows the library's kernels and
// these alike).
Kernel kernel_for(const std::string& library_capability);

void forward(Kernel kernel, const Run& r);
void backward(Kernel kernel, const Run& r);

}  // namespace planes
}  // namespace maskwright
