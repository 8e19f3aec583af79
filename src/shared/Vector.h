#pragma once

#include <Eigen/Core>

namespace vesk
{
    // Positions, velocities and sizes: y is up, the horizontal plane is x/z.
    using Vector3 = Eigen::Vector3f;
    using Vector2 = Eigen::Vector2f;
}
