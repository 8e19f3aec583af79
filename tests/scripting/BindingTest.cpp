/*
 * Tests the luabind layer through a real Lua state. The fixture registers a Shape/Square pair held
 * by WeakHandle, a Vec with only + and unary minus, an empty Plain, an instance-counting Counted
 * and several free functions. It then publishes two handles as the globals shape and square. Each
 * test runs snippets with ExpectLua or harness.Run and compares the printed results or error
 * texts. The globals inRemovingCall, destroyedDuringCall and keptSlot link the C++ objects to what
 * the tests check afterwards.
 */
#include "support/LuaHarness.h"

#include "scripting/Binding.h"
#include "scripting/WeakHandle.h"

#include <gtest/gtest.h>
#include <lua.hpp>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>
#include <luabind/operator.hpp>

#include <memory>
#include <new>
#include <stdexcept>

using vesk::lua::WeakHandle;
using vesk::test::ExpectLua;
using vesk::test::LuaHarness;

namespace
{
    // Set only while Shape::Remove runs, so the destructor can tell whether it was called from
    // inside that call.
    bool inRemovingCall = false;
    // Cleared by each fixture constructor; ObjectsLiveUntilTheCallThatRemovesThemReturns expects
    // it to stay false.
    bool destroyedDuringCall = false;

    // An entity-like class held by weak handles, with a derived class.
    struct Shape
    {
        // Sticky OR: one destruction during Remove stays recorded even if later destructors run
        // outside it.
        virtual ~Shape() { destroyedDuringCall = destroyedDuringCall || inRemovingCall; }
        // Drops the last strong reference, as removing an entity does, and
        // goes on using the object.
        void Remove()
        {
            // The flag brackets the reset and the write that follows, so a destruction caused by
            // the reset is caught before sides is written.
            inRemovingCall = true;
            // Drops the fixture's strong reference; only a reference held by the binding for the
            // length of the call keeps this object alive for the next line.
            owner->reset();
            sides = 0;
            inRemovingCall = false;
        }
        // Set by the fixture only for shape, so it points at the fixture's own shared_ptr member.
        std::shared_ptr<Shape>* owner = nullptr;
        int GetSides() const { return sides; }
        void SetSides(int value) { sides = value; }
        void Grow(int by) { sides += by; }
        // Adds twice as much as the int overload, so the overload picked can be told from the
        // result.
        void Grow(const std::string&, int by) { sides += 2 * by; }
        int sides = 3;
    };

    // Has no members of its own; it lets a handle typed as Shape report the derived class name
    // Square.
    struct Square : Shape
    {
    };

    // A value type with some operators and none of the others.
    struct Vec
    {
        // Vec has only + with another Vec and unary minus, so every other operator hits the
        // missing-operator paths.
        explicit Vec(float x) : x(x) {}
        Vec operator+(const Vec& other) const { return Vec(x + other.x); }
        Vec operator-() const { return Vec(-x); }
        float x;
    };

    // Has no operators and only a default constructor.
    struct Plain
    {
    };

    // Each kind throws a different type so ExceptionTexts can check the text made for each; 5 and
    // any other value reach ConversionError.
    void Fail(int kind)
    {
        switch (kind)
        {
        case 0:
            throw std::logic_error("bad logic");
        case 1:
            throw std::runtime_error("bad run");
        case 2:
            throw std::bad_alloc();
        case 3:
            throw "bad text";
        case 4:
            throw 42;
        default:
            throw vesk::lua::ConversionError("string");
        }
    }

    // Counts its live instances.
    struct Counted
    {
        // The copy constructor counts as well, so live is constructions minus destructions and
        // returns to 0 only if every instance was destroyed.
        explicit Counted(int n) : n(n) { ++live; }
        Counted(const Counted& other) : n(other.n) { ++live; }
        ~Counted() { --live; }
        int n;
        static int live;
    };
    int Counted::live = 0;

    // Returns an empty handle; only its signature matters, because OverloadLists checks that its
    // result is listed as Square.
    WeakHandle<Square> MakeSquare(int) { return std::shared_ptr<Square>(); }

    // Points at the fixture's kept member once the fixture is built; Keep copies a Lua value into
    // it so the value outlives the snippet.
    luabind::object* keptSlot = nullptr;
    void Keep(const luabind::object& value) { *keptSlot = value; }

    // object_cast throws when the value is not a number, which ExceptionTexts turns into the
    // "number" cast message.
    int TakeNumber(const luabind::object& value) { return luabind::object_cast<int>(value); }
    // Both overloads are listed as taking a number, so Pick(1) matches both equally and the call
    // is reported as ambiguous.
    void Pick(int) {}
    void Pick(double) {}

    class Binding : public ::testing::Test
    {
    protected:
        Binding()
        {
            using namespace luabind;
            lua_State* L = harness.State();
            // The two Grow overloads need explicit casts to name each one; both are registered
            // under one name so they form a single overload set.
            module(L)[
                class_<Shape, WeakHandle<Shape>>("Shape")
                    .def("GetSides", &Shape::GetSides)
                    .def("SetSides", &Shape::SetSides)
                    .def("Remove", &Shape::Remove)
                    .def("Grow", static_cast<void (Shape::*)(int)>(&Shape::Grow))
                    .def("Grow", static_cast<void (Shape::*)(const std::string&, int)>(&Shape::Grow)),
                class_<Square, Shape, WeakHandle<Square>>("Square"),
                class_<Vec>("Vec")
                    .def(constructor<float>())
                    .def(self + other<const Vec&>())
                    .def(-self)
                    .def_readonly("x", &Vec::x),
                class_<Plain>("Plain").def(constructor<>()),
                class_<Counted>("Counted").def(constructor<int>()).def_readonly("n", &Counted::n),
                def("Fail", &Fail),
                def("TakeNumber", &TakeNumber),
                def("Keep", &Keep),
                def("MakeSquare", &MakeSquare),
                def("Pick", static_cast<void (*)(int)>(&Pick)),
                def("Pick", static_cast<void (*)(double)>(&Pick))
            ];
            // These pointers must be set before the handles are published, since scripts may call
            // Keep and Remove.
            keptSlot = &kept;
            shape->owner = &shape;
            destroyedDuringCall = false;
            globals(L)["shape"] = WeakHandle<Shape>(shape);
            // square is a Square published through a Shape handle; TypeNamesAndTostring expects
            // its __type to be Square.
            globals(L)["square"] = WeakHandle<Shape>(square);
        }

        // Declared first, so the harness outlives shape, square and kept, which are destroyed in
        // reverse order.
        LuaHarness harness;
        std::shared_ptr<Shape> shape = std::make_shared<Shape>();
        std::shared_ptr<Shape> square = std::make_shared<Square>();
        // Released before the state closes.
        luabind::object kept;
    };

    TEST_F(Binding, TypeNamesAndTostring)
    {
        ExpectLua(harness, {
            {"return shape.__type, square.__type, Vec(1).__type, Plain().__type", "Shape, Square, Vec, Plain"},
            {"return tostring(Plain()), tostring(square)", "Plain, Square"},
            {"shape.__type = 'x'", "error: snippet:1: property '__type' is read only"},
            {"return (Vec(1) + Vec(2)).x, (-Vec(3)).x", "3, -3"},
        });
    }

    TEST_F(Binding, MissingOperators)
    {
        ExpectLua(harness, {
            {"return 1 + Plain()", "error: No such operator defined"},
            {"return 1 + Vec(1)", "error: No matching overload found, candidates:\n    Vec Vec + Vec"},
            {"return 'text' .. Plain()", "error: No such operator defined"},
            {"return Plain() .. 'text'", "error: No such operator defined"},
            {"return Plain() == Plain()", "error: No such operator defined"},
            {"return Vec(1) * 2", "error: No such operator defined"},
            {"return Vec(1) < Vec(2)", "error: No such operator defined"},
            {"return #Plain()", "error: No such operator defined"},
            {"return Plain()()", "error: No such operator defined"},
            {"local p = Plain() return p == p", "true"},
            {"return pcall(function() return Vec(1) % 2 end)", "false, snippet:1: attempt to perform arithmetic on a userdata value"},
        });
    }

    TEST_F(Binding, OverloadLists)
    {
        ExpectLua(harness, {
            {"shape:SetSides('x')", "error: No matching overload found, candidates:\n    void Shape:SetSides(number)"},
            {"shape:Grow()", "error: No matching overload found, candidates:\n"
                             "    void Shape:Grow(string, number)\n    void Shape:Grow(number)"},
            {"return Vec(1) + 1", "error: No matching overload found, candidates:\n    Vec Vec + Vec"},
            {"Pick(1)", "error: Ambiguous, candidates:\n    void Pick(number)\n    void Pick(number)"},
            {"Fail()", "error: No matching overload found, candidates:\n    void Fail(number)"},
            // Results returned through a handle by their script class.
            {"MakeSquare()", "error: No matching overload found, candidates:\n    Square MakeSquare(number)"},
        });
    }

    TEST_F(Binding, ExceptionTexts)
    {
        ExpectLua(harness, {
            {"Fail(0)", "error: Logic Error: bad logic"},
            {"Fail(1)", "error: Runtime Error: bad run"},
            {"Fail(2)", "error: Exception: std::bad_alloc"},
            {"Fail(3)", "error: Error: bad text"},
            {"Fail(4)", "error: Unknown C++ exception"},
            {"Fail(5)", "error: Exception: Unable to cast variable to string; are you sure all variables exist and "
                        "that they are of the right type?"},
            {"return TakeNumber('x')", "error: Exception: Unable to cast variable to number; are you sure all "
                                       "variables exist and that they are of the right type?"},
            {"return TakeNumber(4)", "4"},
        });
    }

    // A handle outlives its object: calls through it fail without touching
    // freed memory, after the overload was chosen.
    TEST_F(Binding, HandlesOfRemovedObjects)
    {
        // In Lua, kept = shape sets a global kept, a second handle to the same Shape that the
        // later snippets use once the object is gone.
        ExpectLua(harness, {{"shape:SetSides(5) kept = shape return shape:GetSides()", "5"}});
        EXPECT_EQ(shape->sides, 5);
        // Drops the strong reference; the Lua handles do not keep the object alive after this.
        shape.reset();
        ExpectLua(harness, {
            {"return kept:GetSides()", "error: Runtime Error: Non-existent object used in statement. Was it removed?"},
            {"kept:SetSides(1)", "error: Runtime Error: Non-existent object used in statement. Was it removed?"},
            {"kept:SetSides('x')", "error: No matching overload found, candidates:\n    void Shape:SetSides(number)"},
            {"return kept == shape, type(kept)", "true, userdata"},
            {"return square:GetSides()", "3"},
        });
    }
}

namespace
{
    // An object removed by a call through its own handle lives until that
    // call returns.
    TEST_F(Binding, ObjectsLiveUntilTheCallThatRemovesThemReturns)
    {
        // Watches without owning, so the test can check the Shape really went away once the call
        // returned.
        std::weak_ptr<Shape> watch = shape;
        // Remove resets the fixture's shape through owner; the pcall afterwards shows the handle
        // no longer reaches an object.
        EXPECT_EQ(harness.Run("shape:Remove() return pcall(shape.GetSides, shape)"),
                  "false, Runtime Error: Non-existent object used in statement. Was it removed?");
        // The destructor did not run during Remove, which wrote sides after the reset.
        EXPECT_FALSE(destroyedDuringCall);
        EXPECT_TRUE(watch.expired());
    }

    // A reference taken inside a coroutine outlives the coroutine's state.
    TEST_F(Binding, ReferencesMadeInCoroutinesOutliveThem)
    {
        // The function is made inside a coroutine and stored through Keep; the two collections
        // reclaim the coroutine before kept is used.
        EXPECT_EQ(harness.Run("coroutine.wrap(function() Keep(function() return 5 end) end)() "
                              "collectgarbage() collectgarbage()"),
                  "");
        // The kept reference must belong to the main state, not to the coroutine's, for the call
        // below to work.
        EXPECT_EQ(kept.interpreter(), harness.State());
        const int result = luabind::call_function<int>(kept);
        EXPECT_EQ(result, 5);
    }

    // Metamethods of bound objects trust their arguments: scripts never get
    // to call them directly.
    TEST_F(Binding, MetatablesAreHidden)
    {
        // getmetatable yields true in place of the table, and debug.getmetatable is absent.
        ExpectLua(harness, {
            {"return getmetatable(Plain()), getmetatable(Vec), getmetatable(shape)", "true, true, true"},
            {"return debug.getmetatable", "nil"},
            {"return (pcall(setmetatable, Plain(), {}))", "false"},
        });
    }

    // __init is a function of the class table that scripts can call on any
    // value: a second run on a live object overwrote (and leaked) the
    // instance it held, and a value that is no object was written into as
    // one.
    TEST_F(Binding, ConstructorsRunOnlyOnFreshObjects)
    {
        // Any object already built by its class gives this text.
        const std::string again = "error: Runtime Error: __init called on an object that is already constructed";
        // Tables, numbers, non-bound userdata such as io.stdout, and the class table itself give
        // this text.
        const std::string notObject = "error: Runtime Error: __init needs an object of a class to construct";
        ExpectLua(harness, {
            {"c = Counted(1) return Counted.__init(c, 2)", again},
            {"return c.n", "1"},
            {"return Counted.__init(shape, 2)", again},
            {"return Counted.__init({}, 2)", notObject},
            {"return Counted.__init(5, 2)", notObject},
            {"return Counted.__init(io.stdout, 2)", notObject},
            {"return Counted.__init(Counted, 2)", notObject},
            // The server's own classes, one with a prepared statement.
            {"local v = Vector3(1, 2, 3) Vector3.__init(v, 4, 5, 6)",
             "error: Runtime Error: __init called on an object that is already constructed"},
            {"local q = SQLQuery(SQL, 'SELECT 1') SQLQuery.__init(q, SQL, 'SELECT 2')",
             "error: Runtime Error: __init called on an object that is already constructed"},
            // A script class built on a bound one constructs its base once.
            {"class 'Derived' (Counted) function Derived:__init(n) Counted.__init(self, n) end "
             "local d = Derived(3) return d.n, pcall(Counted.__init, d, 4)",
             "3, false, Runtime Error: __init called on an object that is already constructed"},
        });
        // Clears c and collects twice; live 0 shows the rejected __init calls left no extra
        // Counted behind.
        harness.Run("c = nil collectgarbage() collectgarbage()");
        EXPECT_EQ(Counted::live, 0);
    }
}
