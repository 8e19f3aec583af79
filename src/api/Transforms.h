#pragma once

#include <Eigen/Geometry>

namespace vesk
{
    // Affine transforms for scripts. Unaligned: luabind keeps its objects in
    // Lua memory, which promises less alignment than Eigen's vectorised 4x4
    // matrices want.
    using Transform2 = Eigen::Transform<float, 2, Eigen::Affine, Eigen::DontAlign>;
    using Transform3 = Eigen::Transform<float, 3, Eigen::Affine, Eigen::DontAlign>;
}
