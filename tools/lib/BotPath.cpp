#include "lib/BotPath.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace vesk::loadbot
{
    namespace
    {
        constexpr float TwoPi = 6.28318530718f;
    }

    Path::Path(const PathSettings& settings, uint32_t index)
        : m_shape(settings.shape), m_radius(std::max(settings.radius, 0.0f)), m_speed(settings.speed)
    {
        std::mt19937 random(settings.seed * 2654435761u + index);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        const float distance = settings.spread * std::sqrt(unit(random));
        const float angle = TwoPi * unit(random);
        m_centre = Vector3(distance * std::cos(angle), 0.0f, distance * std::sin(angle));
        const float heading = TwoPi * unit(random);
        m_direction = Vector3(std::cos(heading), 0.0f, std::sin(heading));
        m_phase = unit(random);
    }

    Vector3 Path::PositionAt(double seconds) const
    {
        if (m_radius <= 0.0f)
            return m_centre;
        if (m_shape == PathSettings::Shape::Circle)
        {
            const double angle = TwoPi * m_phase + m_speed * seconds / m_radius;
            return m_centre + m_radius * Vector3(static_cast<float>(std::cos(angle)), 0.0f,
                                                 static_cast<float>(std::sin(angle)));
        }
        // A triangle wave between -radius and radius.
        const double lap = 4.0 * m_radius;
        double along = std::fmod(m_phase * lap + m_speed * seconds, lap);
        const double offset = along < 2.0 * m_radius ? along - m_radius : 3.0 * m_radius - along;
        return m_centre + static_cast<float>(offset) * m_direction;
    }

    Vector3 Path::VelocityAt(double seconds) const
    {
        if (m_radius <= 0.0f)
            return Vector3::Zero();
        if (m_shape == PathSettings::Shape::Circle)
        {
            const double angle = TwoPi * m_phase + m_speed * seconds / m_radius;
            return m_speed * Vector3(static_cast<float>(-std::sin(angle)), 0.0f, static_cast<float>(std::cos(angle)));
        }
        const double lap = 4.0 * m_radius;
        const double along = std::fmod(m_phase * lap + m_speed * seconds, lap);
        return (along < 2.0 * m_radius ? m_speed : -m_speed) * m_direction;
    }
}
