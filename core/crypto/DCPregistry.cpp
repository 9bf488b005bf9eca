/*
 * Keeps one process-wide list of hash classes and one of cipher classes, and finds entries by id
 * or by name. Both lists sit in one object, built on first use with the built-in classes already
 * in it. Each public function fetches that object, takes its mutex and then works on a list
 * through the shared templates. The lists hold pointers, so a registered class object must stay
 * alive as long as the registry is used.
 */
#include "core/crypto/DCPregistry.h"

#include "core/crypto/DCPrijndael.h"
#include "core/crypto/DCPsha1.h"
#include "core/crypto/DCPsha256.h"
#include "platform/rtl/SysUtils.h"

#include <mutex>
#include <string>

namespace kastelo
{
namespace
{

struct Registry {
    std::mutex lock;
    std::vector<const TDCP_hashclass*> hashes;
    std::vector<const TDCP_cipherclass*> ciphers;
};

// The whole list is compared before anything is appended, so a clash leaves it unchanged.
template <class Class> void Add(std::vector<const Class*>& List, const Class& C, const char* Kind)
{
    for (const Class* k : List) {
        // The address test comes first, since a class registered twice would otherwise clash with
        // itself by id.
        if (k == &C) return;
        if (k->Id() == C.Id() || SameText(k->Algorithm(), C.Algorithm()))
            throw Exception(std::string(Kind) + " \"" + C.Algorithm() + "\" (id " + std::to_string(C.Id()) +
                            ") clashes with \"" + k->Algorithm() + "\" (id " + std::to_string(k->Id()) +
                            ").");
    }
    List.push_back(&C);
}

Registry& TheRegistry()
{
    // The language runs this initialiser once even when threads race, so no lock is needed here.
    // The object is not deleted, so lookups from static destructors at exit still find it.
    static Registry* r = [] {
        auto* reg = new Registry;
        Add(reg->hashes, HashClassOf<TDCP_sha1>(), "Hash");
        Add(reg->hashes, HashClassOf<TDCP_sha256>(), "Hash");
        Add(reg->ciphers, CipherClassOf<TDCP_rijndael>(), "Cipher");
        return reg;
    }();
    return *r;
}

template <class Class> const Class* ById(const std::vector<const Class*>& List, int Id)
{
    for (const Class* k : List)
        if (k->Id() == Id) return k;
    return nullptr;
}

template <class Class> const Class* ByName(const std::vector<const Class*>& List, std::string_view Name)
{
    for (const Class* k : List)
        if (SameText(k->Algorithm(), Name)) return k;
    return nullptr;
}

} // namespace

void RegisterDCPHash(const TDCP_hashclass& HashClass)
{
    Registry& r = TheRegistry();
    std::lock_guard g(r.lock);
    Add(r.hashes, HashClass, "Hash");
}

void RegisterDCPCipher(const TDCP_cipherclass& CipherClass)
{
    Registry& r = TheRegistry();
    std::lock_guard g(r.lock);
    Add(r.ciphers, CipherClass, "Cipher");
}

const TDCP_hashclass* FindDCPHash(int Id)
{
    Registry& r = TheRegistry();
    std::lock_guard g(r.lock);
    return ById(r.hashes, Id);
}

const TDCP_hashclass* FindDCPHash(std::string_view Algorithm)
{
    Registry& r = TheRegistry();
    std::lock_guard g(r.lock);
    return ByName(r.hashes, Algorithm);
}

const TDCP_cipherclass* FindDCPCipher(int Id)
{
    Registry& r = TheRegistry();
    std::lock_guard g(r.lock);
    return ById(r.ciphers, Id);
}

const TDCP_cipherclass* FindDCPCipher(std::string_view Algorithm)
{
    Registry& r = TheRegistry();
    std::lock_guard g(r.lock);
    return ByName(r.ciphers, Algorithm);
}

std::vector<const TDCP_hashclass*> DCPHashes()
{
    Registry& r = TheRegistry();
    std::lock_guard g(r.lock);
    // The copy is made under the lock, so the caller can walk it while others register.
    return r.hashes;
}

std::vector<const TDCP_cipherclass*> DCPCiphers()
{
    Registry& r = TheRegistry();
    std::lock_guard g(r.lock);
    return r.ciphers;
}

} // namespace kastelo
