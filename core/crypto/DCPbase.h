#pragma once
// Cipher and hash framework: the abstract hash and cipher classes, their class references and the
// exceptions. Block ciphers and their chaining modes are in DCPblockciphers.h.
//
// Adding an algorithm:
//   * a hash derives from TDCP_hash, a stream cipher from TDCP_cipher, a block cipher from
//     TDCP_blockcipher64 or TDCP_blockcipher128;
//   * it declares its class-level values as static members (ClassId, ClassAlgorithm, ClassHashSize
//     or ClassMaxKeySize, and `static bool ClassSelfTest()`), and overrides ClassType() to return
//     HashClassOf<Self>() / CipherClassOf<Self>(); the instance values Id(), Algorithm(), ... follow;
//   * it is made known by name and id with RegisterDCPHash / RegisterDCPCipher (DCPregistry.h).
#include "platform/rtl/Exception.h"
#include "platform/rtl/Wipe.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kastelo
{

inline constexpr std::string_view kHashNotInitialized = "Hash not initialized";
inline constexpr std::string_view kInvalidKeySize = "Invalid key size";
inline constexpr std::string_view kCipherNotInitialized = "Cipher not initialized";

class EDCP_hash : public Exception
{
public:
    using Exception::Exception;
};
class EDCP_cipher : public Exception
{
public:
    using Exception::Exception;
};
class EDCP_blockcipher : public EDCP_cipher
{
public:
    using EDCP_cipher::EDCP_cipher;
};

class TDCP_hash;
class TDCP_cipher;

// Class reference of a hash: the class-level values, readable without an instance, and a factory.
class TDCP_hashclass
{
public:
    virtual ~TDCP_hashclass() = default;
    virtual int Id() const = 0;
    virtual std::string Algorithm() const = 0;
    virtual int HashSize() const = 0; // digest size in bits
    virtual bool SelfTest() const = 0;
    virtual std::unique_ptr<TDCP_hash> Create() const = 0;
};

// Class reference of a cipher. BlockSize is 0 for a stream cipher.
class TDCP_cipherclass
{
public:
    virtual ~TDCP_cipherclass() = default;
    virtual int Id() const = 0;
    virtual std::string Algorithm() const = 0;
    virtual int MaxKeySize() const = 0; // largest key in bits
    virtual int BlockSize() const = 0;  // bits
    virtual bool SelfTest() const = 0;
    virtual std::unique_ptr<TDCP_cipher> Create() const = 0;
};

// Abstract hash. Usable between Init and Final; Final and Burn end it.
class TDCP_hash
{
public:
    TDCP_hash() = default;
    TDCP_hash(const TDCP_hash&) = delete;
    TDCP_hash& operator=(const TDCP_hash&) = delete;
    // A derived class runs its Burn in its own destructor (its state is gone by the time this runs).
    virtual ~TDCP_hash() = default;

    virtual const TDCP_hashclass& ClassType() const = 0;
    virtual int Id() const { return ClassType().Id(); }
    virtual std::string Algorithm() const { return ClassType().Algorithm(); }
    virtual int HashSize() const { return ClassType().HashSize(); }
    virtual bool SelfTest() const { return ClassType().SelfTest(); }

    // Runs Burn, loads the initial state and marks the hash initialised.
    virtual void Init() = 0;
    // Writes HashSize()/8 bytes to Digest, then runs Burn.
    virtual void Final(void* Digest) = 0;
    // Zeroes the whole state and clears the initialised flag.
    virtual void Burn() = 0;
    virtual void Update(const void* Buffer, uint32_t Size) = 0;
    // Update over the bytes of S (no terminator).
    void UpdateStr(std::string_view S);

    bool Initialized() const noexcept { return fInitialized; }

protected:
    // Raises EDCP_hash "Hash not initialized" unless initialised.
    void CheckInitialized() const;
    bool fInitialized = false;
};

// Abstract cipher. Usable from Init or InitStr until Burn or destruction.
class TDCP_cipher
{
public:
    TDCP_cipher() = default;
    TDCP_cipher(const TDCP_cipher&) = delete;
    TDCP_cipher& operator=(const TDCP_cipher&) = delete;
    // A derived class runs its Burn in its own destructor.
    virtual ~TDCP_cipher() = default;

    virtual const TDCP_cipherclass& ClassType() const = 0;
    virtual int Id() const { return ClassType().Id(); }
    virtual std::string Algorithm() const { return ClassType().Algorithm(); }
    virtual int MaxKeySize() const { return ClassType().MaxKeySize(); }
    virtual bool SelfTest() const { return ClassType().SelfTest(); }

    // Keys the cipher. Burns it first when initialised; raises EDCP_cipher "Invalid key size" unless
    // 0 < SizeInBits <= MaxKeySize and SizeInBits is a multiple of 4. InitVector: one block or null.
    virtual void Init(const void* Key, uint32_t SizeInBits, const void* InitVector);
    // Keys the cipher with the digest of Passphrase under HashClass (cut to MaxKeySize bits), with
    // the default initialisation vector. The digest is overwritten with 0xFF before it is freed.
    void InitStr(std::string_view Passphrase, const TDCP_hashclass& HashClass);
    virtual void Burn();
    virtual void Reset() = 0;
    // In and Out may be the same buffer.
    virtual void Encrypt(const void* In, void* Out, uint32_t Size) = 0;
    virtual void Decrypt(const void* In, void* Out, uint32_t Size) = 0;
    // Encrypt, then Base64 text of the result; DecryptString reverses it.
    virtual std::string EncryptString(std::string_view S);
    virtual std::string DecryptString(std::string_view S);

    bool Initialized() const noexcept { return fInitialized; }

protected:
    // Raises EDCP_cipher "Cipher not initialized" unless initialised (for stream ciphers).
    void CheckInitialized() const;
    bool fInitialized = false;
};

// Class references built from an algorithm class's static members.
template <class T> class TDCP_hashclassOf final : public TDCP_hashclass
{
public:
    int Id() const override { return T::ClassId; }
    std::string Algorithm() const override { return std::string(T::ClassAlgorithm); }
    int HashSize() const override { return T::ClassHashSize; }
    bool SelfTest() const override { return T::ClassSelfTest(); }
    std::unique_ptr<TDCP_hash> Create() const override { return std::make_unique<T>(); }
};

template <class T> class TDCP_cipherclassOf final : public TDCP_cipherclass
{
public:
    int Id() const override { return T::ClassId; }
    std::string Algorithm() const override { return std::string(T::ClassAlgorithm); }
    int MaxKeySize() const override { return T::ClassMaxKeySize; }
    int BlockSize() const override
    {
        if constexpr (requires { T::ClassBlockSize; })
            return T::ClassBlockSize;
        else
            return 0;
    }
    bool SelfTest() const override { return T::ClassSelfTest(); }
    std::unique_ptr<TDCP_cipher> Create() const override { return std::make_unique<T>(); }
};

template <class T> const TDCP_hashclass& HashClassOf()
{
    static const TDCP_hashclassOf<T> cls;
    return cls;
}

template <class T> const TDCP_cipherclass& CipherClassOf()
{
    static const TDCP_cipherclassOf<T> cls;
    return cls;
}

} // namespace kastelo
