/*
 * Adds a Boost.Log sink that writes each record's severity and message into an in-memory stream
 * while the capture lives, and removes that sink on destruction.
 */
#pragma once

#include "core/Logging.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include <sstream>
#include <string>

namespace vesk::test
{
    // Collects the log records written while it lives, one "tag message" line
    // per record.
    class LogCapture
    {
    public:
        LogCapture()
        {
            namespace expr = boost::log::expressions;
            auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
            // The backend shares ownership of the stream, so the stream stays valid for as long as
            // the sink does.
            backend->add_stream(m_stream);
            m_sink = boost::make_shared<Sink>(backend);
            m_sink->set_formatter(expr::stream << expr::attr<SeverityLevel>("Severity") << " " << expr::smessage);
            boost::log::core::get()->add_sink(m_sink);
        }

        ~LogCapture() { boost::log::core::get()->remove_sink(m_sink); }

        std::string Text()
        {
            // Flushing first makes records already handed to the sink show up in the returned
            // text.
            m_sink->flush();
            return m_stream->str();
        }

    private:
        using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

        boost::shared_ptr<std::ostringstream> m_stream = boost::make_shared<std::ostringstream>();
        boost::shared_ptr<Sink> m_sink;
    };
}
