#include "plugin/engine/LagrangeInterpolator.h"

namespace sonvale {

void LagrangeInterpolator::reset()
{
    history.fill(0.0f);
    index = 0;
    position = 1.0;
}

// history[index] is the oldest sample; sample j (oldest first) sits at node
// 2 - j and the value is taken at -offset.
float LagrangeInterpolator::valueAtOffset(float offset) const
{
    float result = 0.0f;
    int at = index;
    for (int k = 0; k < 5; ++k) {
        float term = history[at];
        for (int j = 0; j < 5; ++j)
            if (j != k)
                term *= (static_cast<float>(j) - 2.0f - offset) * (1.0f / static_cast<float>(j - k));
        result += term;
        if (++at == 5)
            at = 0;
    }
    return result;
}

int LagrangeInterpolator::process(double ratio, const float* input, int available, float* output, int count)
{
    int used = 0;
    for (int i = 0; i < count; ++i) {
        while (position >= 1.0) {
            history[index] = used < available ? input[used] : 0.0f;
            ++used;
            if (++index == 5)
                index = 0;
            position -= 1.0;
        }
        output[i] = valueAtOffset(static_cast<float>(position));
        position += ratio;
    }
    return used;
}

} // namespace sonvale
