/*
 * Gives scripts a UDP socket that runs on their module's Boost.Asio I/O context. Bind charges the
 * module's descriptor budget and opens an IPv4 socket. Send resolves the host and sends
 * asynchronously, logging any failure. Receive arms one asynchronous receive; its completion fills
 * a Delivery and calls the script handler through Deliver under lua_pcall. Pending operations
 * reach the socket only through a weak pointer to m_alive, and the receive buffer through a shared
 * pointer, so completions that arrive after the socket is collected do nothing.
 */
#include "api/Api.h"

#include "api/ModuleLink.h"
#include "core/Logging.h"
#include "scripting/DatabaseCallback.h"
#include "scripting/DescriptorBudget.h"
#include "scripting/ScriptErrors.h"
#include "scripting/ScriptReference.h"
#include "scripting/StackRoom.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <luabind/adopt_policy.hpp>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>
#include <lua.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

using boost::asio::ip::udp;
using boost::system::error_code;

namespace vesk::api
{
    namespace
    {
        // Owned by the pending receive as well as by the socket, so that the
        // operation never writes into memory the collector has freed.
        struct ReceiveBuffer
        {
            // The receive writes at most these 1024 bytes, and the text handed to scripts stops at
            // the first zero byte within them.
            std::array<char, 1024> data;
            // Filled in by the receive with the datagram's source address, and read back in
            // OnReceive.
            udp::endpoint sender;
        };

        // One completed receive as the handler's state gets it.
        struct Delivery
        {
            // Set from the error's message; Deliver raises it as a Lua error instead of calling
            // the handler.
            std::string failure;  // empty when a datagram arrived
            bool hasInstance = false;
            double port = 0;
            std::string ip;
            std::string text;
            double bytes = 0;
        };

        // Runs under lua_pcall with (delivery, instance, handler): every write
        // into the state is protected, and a Lua error raised here or by the
        // handler unwinds no C++ frame that owns anything.
        int Deliver(lua_State* L)
        {
            // Argument 1 is a light userdata pointing at the Delivery on OnReceive's stack frame,
            // which outlives the whole pcall.
            const Delivery& d = *static_cast<const Delivery*>(lua_touserdata(L, 1));
            if (!d.failure.empty())
            {
                lua_pushlstring(L, d.failure.data(), d.failure.size());
                // lua_error does not return; the message goes to the message handler and then to
                // OnReceive's failure path, so the script handler never runs.
                return lua_error(L);
            }
            // Index 3 is the handler and index 2 the instance; the instance goes first,
            // method-style, only when one was given.
            lua_pushvalue(L, 3);
            if (d.hasInstance)
                lua_pushvalue(L, 2);
            lua_createtable(L, 0, 4);
            lua_pushnumber(L, d.port);
            lua_setfield(L, -2, "port");
            lua_pushlstring(L, d.ip.data(), d.ip.size());
            lua_setfield(L, -2, "ip");
            lua_pushlstring(L, d.text.data(), d.text.size());
            lua_setfield(L, -2, "text");
            lua_pushnumber(L, d.bytes);
            lua_setfield(L, -2, "bytes");
            // A plain lua_call, so an error in the handler propagates to the outer lua_pcall in
            // OnReceive.
            lua_call(L, d.hasInstance ? 2 : 1, 0);
            return 0;
        }

        // A script's number as a port. The binding layer would wrap 70000 to
        // 4464 and leave NaN undefined, binding or sending to some other port.
        uint16_t CheckPort(double port)
        {
            // Written negated so that NaN, which fails every comparison, is rejected too. For
            // example, 65535.9 passes and truncates to 65535, while -0.5 fails the first test.
            if (!(port >= 0 && port < 65536))
            {
                char text[32] = "nan";  // whatever its sign bit says
                if (!std::isnan(port))
                    std::snprintf(text, sizeof text, "%.14g", port);
                throw std::out_of_range(std::string("UDP port out of range (0-65535): ") + text);
            }
            // Truncates toward zero; the check above keeps the value inside uint16_t's range.
            return static_cast<uint16_t>(port);
        }

        std::string ModulePrefix(lua_State* L)
        {
            const std::string name = GetModuleLink().moduleName(L);
            // A single space when the state has no module name, so log lines read the same either
            // way.
            return name.empty() ? " " : " in module " + name + " ";
        }

        class UdpSocket
        {
        public:
            // An open socket holds a place of the module's budget of files
            // and sockets.
            UdpSocket(boost::asio::io_context& io, std::shared_ptr<lua::DescriptorBudget> budget)
                : m_socket(io), m_resolver(io), m_budget(std::move(budget))
            {
            }

            // Closing aborts outstanding operations, and their handlers later find an aborted
            // error or an expired m_alive. Errors are ignored because a destructor must not throw.
            ~UdpSocket()
            {
                error_code ignored;
                m_resolver.cancel();
                m_socket.close(ignored);
                GiveBackIfClosed();
            }

            UdpSocket(const UdpSocket&) = delete;
            UdpSocket& operator=(const UdpSocket&) = delete;

            void Bind(lua_State* L, double number)
            {
                // Checked before Close, so a bad port leaves an already bound socket as it was.
                const uint16_t port = CheckPort(number);
                // Rebinding closes the current socket first, which returns its budget place before
                // a new one is taken.
                Close();
                if (m_budget)
                {
                    // A non-null text means the budget refused; nothing was charged in that case.
                    if (const char* refusal = lua::TakeDescriptor(L, *m_budget))
                        throw std::runtime_error(std::string("open: ") + refusal);
                    m_charged = true;
                }
                try
                {
                    m_socket.open(udp::v4());
                }
                catch (...)
                {
                    // A failed open leaves the socket closed, so the place just taken is returned
                    // before rethrowing.
                    GiveBackIfClosed();
                    throw;
                }
                // If bind throws, the socket stays open and charged and m_bound stays false, so
                // Receive is refused until a later Bind succeeds.
                m_socket.bind(udp::endpoint(udp::v4(), port));
                m_port = port;
                m_bound = true;
            }

            void Close()
            {
                // Returning early for a closed socket keeps the budget from being given back
                // twice.
                if (!m_socket.is_open())
                    return;
                try
                {
                    // Cancel aborts a pending receive, whose completion then returns on
                    // operation_aborted.
                    m_socket.cancel();
                    m_socket.close();
                }
                catch (...)
                {
                    // A failed close may leave the socket open, and GiveBackIfClosed returns the
                    // place only if it is not.
                    GiveBackIfClosed();
                    throw;
                }
                GiveBackIfClosed();
                // Lets the next Receive arm a new operation.
                m_receiving = false;
            }

            // The failures are logged when they complete, long after the
            // script's call: the line names the module, the only clue to
            // which script sent from a socket that was never opened. The
            // name comes last, so that the line begins as tools that read
            // the log expect.
            void Send(lua_State* L, const std::string& host, double number, const std::string& text)
            {
                // Checked during the script's call, so a bad port raises an error there instead of
                // showing up only in the log.
                const uint16_t port = CheckPort(number);
                const std::string name = GetModuleLink().moduleName(L);
                const std::string module = name.empty() ? "" : " (module " + name + ")";
                // Each send carries its own copy of the text until it is handed over.
                auto payload = std::make_shared<const std::string>(text);
                // The resolve and the send both complete later on the I/O context; the captured
                // weak pointer lets each step see whether the socket still exists.
                m_resolver.async_resolve(
                    udp::v4(), host, std::to_string(port), udp::resolver::address_configured,
                    [alive = std::weak_ptr<UdpSocket*>(m_alive), payload,
                        module](const error_code& ec, const udp::resolver::results_type& results) {
                        // Expired means the socket was destroyed during the resolve, and the send
                        // is dropped silently.
                        const auto self = alive.lock();
                        if (!self)
                            return;
                        if (ec)
                        {
                            VLOG(error) << "Failed to resolve UDP address: " << ec.message() << module;
                            return;
                        }
                        (*self)->m_socket.async_send_to(boost::asio::buffer(*payload), *results.begin(),
                            [alive, payload, module](const error_code& ec, std::size_t) {
                                // Failures after the socket is gone, such as the abort caused by
                                // closing it, are not logged.
                                if (ec && !alive.expired())
                                    VLOG(error) << "Failed to send UDP packet: " << ec.message() << module;
                            });
                    });
            }

            // Delivers at most one datagram; a script wanting the next one
            // calls again, typically from its handler. While a receive is
            // outstanding a call only replaces what it delivers to.
            void Receive(lua_State* L, const luabind::object* instance, const luabind::object& handler)
            {
                if (luabind::type(handler) != LUA_TFUNCTION)
                    throw std::runtime_error("Handler must be a function");
                // Both checks come before anything is stored, so a failed call keeps the previous
                // handler.
                if (!m_bound)
                    throw std::runtime_error("The socket is not bound to a port!");
                m_handler = lua::ScriptReference(handler);
                if (instance)
                {
                    m_instance = lua::ScriptReference(*instance);
                    m_hasInstance = true;
                }
                // An armed receive keeps running; the new handler and instance take effect when it
                // completes.
                if (m_receiving)
                    return;

                // Zeroing the buffer lets strnlen in OnReceive find the end of the text; bytes
                // past the datagram stay zero.
                m_buffer->data.fill(0);
                // The lambda holds the buffer by shared pointer, so its memory stays valid even if
                // the socket is collected in the meantime.
                m_socket.async_receive_from(boost::asio::buffer(m_buffer->data), m_buffer->sender,
                    [alive = std::weak_ptr<UdpSocket*>(m_alive), buffer = m_buffer](const error_code& ec,
                                                                                     std::size_t bytes) {
                        // Aborts come from Close or destruction, when there is nothing to deliver
                        // and the state may be gone.
                        if (ec == boost::asio::error::operation_aborted)
                            return;
                        if (const auto self = alive.lock())
                            (*self)->OnReceive(ec, bytes);
                    });
                m_receiving = true;
            }

        private:
            void GiveBackIfClosed() noexcept
            {
                // Only a charged socket gives back, and only once it is really closed; clearing
                // m_charged makes repeated calls harmless.
                if (m_charged && !m_socket.is_open())
                {
                    m_budget->Give();
                    m_charged = false;
                }
            }

            void OnReceive(const error_code& ec, std::size_t bytes)
            {
                // Cleared first, so a handler that calls Receive arms a new operation.
                m_receiving = false;
                // The handler may drop the last reference to this socket:
                // nothing after the call may reach it.
                lua_State* L = m_handler.State();
                // Copied before the call, so the log lines after it do not read the socket.
                const uint16_t port = m_port;
                try
                {
                    lua::CheckRoomForScriptCall();
                    Delivery delivery;
                    delivery.hasInstance = m_hasInstance;
                    if (ec)
                        delivery.failure = ec.message();
                    else
                    {
                        delivery.port = m_buffer->sender.port();
                        // The socket is opened IPv4 only, so the sender is an IPv4 address.
                        delivery.ip = m_buffer->sender.address().to_v4().to_string();
                        // For example, a 4-byte datagram whose third byte is zero gives a
                        // 2-character text, with bytes still set to 4.
                        delivery.text.assign(m_buffer->data.data(), strnlen(m_buffer->data.data(), bytes));
                        delivery.bytes = static_cast<double>(bytes);
                    }

                    // Remembered so that both outcomes restore the stack to its height before the
                    // call.
                    const int top = lua_gettop(L);
                    // The message handler sits at top+1, below Deliver, and lua_pcall names it by
                    // that index.
                    lua_pushcfunction(L, &lua::LuaErrorHandler);
                    lua_pushcfunction(L, &Deliver);
                    lua_pushlightuserdata(L, &delivery);
                    // Pushed in every case, so the handler is always argument 3 of Deliver.
                    m_instance.Push(L);
                    m_handler.Push(L);
                    lua::DatabaseCallback call(L);
                    // Marked Succeeded only after a clean return.
                    if (lua_pcall(L, 3, 0, top + 1) != LUA_OK)
                    {
                        size_t length = 0;
                        // An error value that is neither a string nor a number makes lua_tolstring
                        // return null, and an empty text is logged.
                        const char* message = lua_tolstring(L, -1, &length);
                        const std::string text = message ? std::string(message, length) : std::string();
                        lua_settop(L, top);
                        // Counts the failure against the state's module before logging it.
                        GetModuleLink().countError(L);
                        lua::LogLuaError("Lua error" + ModulePrefix(L) + "when running UDP receive bound to port " +
                                             std::to_string(port) + ": ",
                                         text);
                        return;
                    }
                    // Removes the message handler, since the call keeps no results.
                    lua_settop(L, top);
                    call.Succeeded();
                }
                catch (const std::exception& e)
                {
                    // Catches what is thrown before the call, such as from the stack check or from
                    // building the Delivery.
                    VLOG(error) << "Uncaught exception" << ModulePrefix(L) << "when running UDP receive bound to port "
                                << port << ": " << e.what();
                }
            }

            udp::socket m_socket;
            udp::resolver m_resolver;
            std::shared_ptr<lua::DescriptorBudget> m_budget;
            // Whether the socket holds its place of the budget.
            bool m_charged = false;
            uint16_t m_port = 0;
            // Set only after a successful bind; Close leaves it set.
            bool m_bound = false;
            // True while a receive is armed, so Receive never starts a second one.
            bool m_receiving = false;
            // Shared with the lambda of the pending receive.
            std::shared_ptr<ReceiveBuffer> m_buffer = std::make_shared<ReceiveBuffer>();
            lua::ScriptReference m_handler;
            lua::ScriptReference m_instance;
            // Decides whether Deliver passes the instance before the packet table.
            bool m_hasInstance = false;
            // Pending operations hold it weakly: expired once the socket is gone.
            std::shared_ptr<UdpSocket*> m_alive = std::make_shared<UdpSocket*>(this);
        };

        // Ties the socket to the calling state's module: its I/O context and its descriptor
        // budget, which may be null, leaving the socket uncharged.
        std::unique_ptr<UdpSocket> MakeSocket(lua_State* L)
        {
            boost::asio::io_context& io = GetModuleLink().ioService(L);
            return std::make_unique<UdpSocket>(io, GetModuleLink().descriptors(L));
        }

        UdpSocket* Create(lua_State* L)
        {
            // Released to luabind, whose adopt(result) gives the script ownership, so garbage
            // collection deletes the socket.
            return MakeSocket(L).release();
        }

        UdpSocket* CreateBound(lua_State* L, double port)
        {
            // If Bind throws, the unique_ptr deletes the socket before the error reaches the
            // script.
            auto socket = MakeSocket(L);
            socket->Bind(L, port);
            return socket.release();
        }

        void Bind(UdpSocket& socket, lua_State* L, double port)
        {
            socket.Bind(L, port);
        }

        void Send(UdpSocket& socket, lua_State* L, const std::string& host, double port, const std::string& text)
        {
            socket.Send(L, host, port, text);
        }

        void Receive(UdpSocket& socket, lua_State* L, const luabind::object& handler)
        {
            socket.Receive(L, nullptr, handler);
        }

        // Together with Receive, lets scripts call socket:Receive(fn) or socket:Receive(self, fn).
        void ReceiveWithInstance(UdpSocket& socket, lua_State* L, const luabind::object& instance,
                                 const luabind::object& handler)
        {
            socket.Receive(L, &instance, handler);
        }
    }

    // Create is registered twice in the class scope, so both UDPSocket.Create() and
    // UDPSocket.Create(port) work.
    void RegisterUdpSocket(lua_State* L)
    {
        using namespace luabind;
        module(L)[
            class_<UdpSocket>("UDPSocket")
                .def("Bind", &Bind)
                .def("Send", &Send)
                .def("Receive", &Receive)
                .def("Receive", &ReceiveWithInstance)
                .def("Close", &UdpSocket::Close)
                .scope[
                    def("Create", &Create, adopt(result)),
                    def("Create", &CreateBound, adopt(result))
                ]
        ];
    }
}
