/*
 * Publishes MD5, SHA1 and SHA256 to Lua as classes built from one template over the Crypto++
 * digests. A script either calls the static ComputeHash for a one-shot lowercase hex digest, or
 * calls Update any number of times, then Final, then reads the digest property. Restart discards
 * both the running state and the stored digest.
 */
#include "api/Api.h"

#include <cryptopp/hex.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>
#include <luabind/luabind.hpp>

#include <stdexcept>
#include <string>

namespace vesk::api
{
    namespace
    {
        // A message digest usable in one call or incrementally; the digest of
        // the last Final stays readable until the next Final or Restart.
        template <typename Hash>
        class HashWrapper : public Hash
        {
        public:
            void Restart() override
            {
                Hash::Restart();
                // Clearing the stored digest makes the digest property raise until the next Final.
                m_digest.clear();
            }

            // Every byte counts, zero bytes included.
            void Update(const std::string& text)
            {
                Hash::Update(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
            }

            // Finishing also restarts the running state, so a later Update
            // begins a new message.
            void Final()
            {
                // The raw digest has DIGESTSIZE bytes, for example 16 for MD5, and hex encoding
                // doubles that to 32 characters.
                CryptoPP::byte digest[Hash::DIGESTSIZE];
                Hash::Final(digest);
                m_digest.clear();
                // The false argument selects lowercase hex. The encoder takes ownership of the
                // StringSink it is given.
                CryptoPP::HexEncoder encoder(new CryptoPP::StringSink(m_digest), false);
                encoder.Put(digest, sizeof(digest));
                encoder.MessageEnd();
            }

            std::string GetDigest() const
            {
                // An empty string marks that no Final has happened. After a Final the digest is
                // never empty, because DIGESTSIZE is above zero.
                if (m_digest.empty())
                    throw std::runtime_error("You need to call Final() before accessing the digest.");
                return m_digest;
            }

            static std::string ComputeHash(const std::string& text)
            {
                // A fresh instance is used, so ComputeHash never touches any object a script
                // holds.
                HashWrapper hash;
                hash.Update(text);
                hash.Final();
                return hash.m_digest;
            }

        private:
            std::string m_digest;
        };

        template <typename Hash>
        void RegisterHash(lua_State* L, const char* name)
        {
            using Wrapper = HashWrapper<Hash>;
            luabind::class_<Wrapper> cls(name);
            cls
                .def(luabind::constructor<>())
                .def("Restart", &Wrapper::Restart)
                .def("Update", &Wrapper::Update)
                .def("Final", static_cast<void (Wrapper::*)()>(&Wrapper::Final))
                .property("digest", &Wrapper::GetDigest)
                .scope[luabind::def("ComputeHash", &Wrapper::ComputeHash)];
            luabind::module(L)[cls];
        }
    }

    // Crypto++ places MD5 in its Weak namespace, and it is used from there.
    void RegisterMd5(lua_State* L) { RegisterHash<CryptoPP::Weak::MD5>(L, "MD5"); }
    void RegisterSha1(lua_State* L) { RegisterHash<CryptoPP::SHA1>(L, "SHA1"); }
    void RegisterSha256(lua_State* L) { RegisterHash<CryptoPP::SHA256>(L, "SHA256"); }
}
