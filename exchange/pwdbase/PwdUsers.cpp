// Accounts, rights and the changes log of sister databases.
#include "exchange/pwdbase/PwdBase.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace kastelo
{

namespace
{

bool Has(std::string_view S, char C)
{
    return S.find(C) != std::string_view::npos;
}

} // namespace

// ---- TPwdBaseUser ----------------------------------------------------------------------------

bool TPwdBaseUser::VerifierMatches(std::string_view Digest) const
{
    SecureString v = GetVerifier();
    // Without the test for empty, an account that has no verifier would match an empty digest.
    // CRYPTO_memcmp needs equal lengths, and its time does not tell where the bytes differ.
    if (v.size() != Digest.size() || v.empty()) return false;
    return CRYPTO_memcmp(v.data(), Digest.data(), v.size()) == 0;
}

// Links the two accounts in both directions, without duplicates, so either may be given first.
// Null and the account itself are ignored. The cached rights of both are dropped because each may
// now gain letters from the other.
void TPwdBaseUser::AddRelated(TPwdBaseUser* Other)
{
    if (!Other || Other == this) return;
    if (std::find(fRelated.begin(), fRelated.end(), Other) == fRelated.end()) fRelated.push_back(Other);
    if (std::find(Other->fRelated.begin(), Other->fRelated.end(), this) == Other->fRelated.end())
        Other->fRelated.push_back(this);
    fEffectiveValid = Other->fEffectiveValid = false;
}

// Unites the account's own letters with those of its directly related accounts if it uses groups,
// and keeps the result until AddRelated drops it. "V" with a group's "VI" gives "-VI"; a result of
// just "-" means no rights.
const std::string& TPwdBaseUser::EffectiveRights() const
{
    if (!fEffectiveValid) {
        std::string r = UniteRights("-", Rights);
        if (UsesGroups())
            for (const TPwdBaseUser* g : fRelated)
                r = UniteRights(r, g->Rights);
        fEffective = std::move(r);
        fEffectiveValid = true;
    }
    return fEffective;
}

bool TPwdBaseUser::HasRights(std::string_view Letters) const
{
    const std::string& r = EffectiveRights();
    // An account without rights fails even when no letters are asked for; with some rights, an
    // empty request passes.
    if (r == "-") return false;
    if (r == Letters) return true;
    return std::all_of(Letters.begin(), Letters.end(), [&](char c) { return Has(r, c); });
}

void TPwdBaseUser::SetName(std::string_view Text)
{
    // A sole account may be changed freely. With several, the check throws before the name is
    // touched.
    if (fBase && fBase->Users().Count() > 1) fBase->RequireAccess("A");
    Name = Text;
}

void TPwdBaseUser::SetDescription(std::string_view Text)
{
    if (fBase && fBase->Users().Count() > 1) fBase->RequireAccess("A");
    Description = Text;
}

// ---- TPwdBaseUsersList -----------------------------------------------------------------------

TPwdBaseUser& TPwdBaseUsersList::Add()
{
    // Each account is allocated on its own, so the reference and the links between accounts stay
    // valid as the list grows.
    fUsers.push_back(std::make_unique<TPwdBaseUser>(fBase));
    return *fUsers.back();
}

TPwdBaseUser* TPwdBaseUsersList::FindById(const TPwdGuid& Id) const
{
    for (const auto& u : fUsers)
        if (u->Id == Id) return u.get();
    return nullptr;
}

// Case is ignored, and the first match in list order wins.
TPwdBaseUser* TPwdBaseUsersList::FindByName(std::string_view Name) const
{
    for (const auto& u : fUsers)
        if (PwdSameText(u->Name, Name)) return u.get();
    return nullptr;
}

void TPwdBaseUsersList::LoadFromStream(TCryptStream& S)
{
    const int major = fBase->MajorVersion();
    const int version = fBase->Version();
    fUsers.clear();
    const int32_t count = S.ReadInt(false);
    // The least an account takes is a 16-byte id and four 4-byte lengths, 32 bytes.
    CheckCount(count, 32, S.Remaining(false));
    for (int32_t i = 0; i < count; ++i) {
        TPwdBaseUser& u = Add();
        u.Id = S.ReadGuid(false);
        u.Name = S.ReadString(false);
        SecureString verifier = S.ReadRawSecure(false);
        // Masked in place before the hand-over, as SetMaskedVerifier expects it in that form.
        MaskBytes(verifier.data(), verifier.size());
        u.SetMaskedVerifier(std::move(verifier));
        u.Rights = S.ReadString(false);
        const std::string stored = u.Rights;
        if (major < 195) {
            // The old letter 'O' becomes the three letters "IUD", and 'V' is added if absent. A
            // stored "O" thus ends as "IUDVMLSF" after the next step. Empty rights stay empty,
            // since that marks an administrator.
            if (auto p = u.Rights.find('O'); p != std::string::npos) u.Rights.replace(p, 1, "IUD");
            if (!u.Rights.empty() && !Has(u.Rights, 'V')) u.Rights += 'V';
        }
        // Old rights are completed by the letters added later; the test is on the rights as stored
        // ("-" stays without them).
        if (major < 217 && !stored.empty() && stored != "-") u.Rights += "MLSF";
        u.Description = S.ReadString(false);
        if (major >= 196) {
            u.Kind = S.ReadByte(false);
            u.AccountRef = S.ReadRawString(false);
        }
        if (major >= 218) u.Enabled = S.ReadByte(false);
        if (major >= 214) {
            const int32_t n = S.ReadInt(false);
            CheckCount(n, 16, S.Remaining(false));
            for (int32_t k = 0; k < n; ++k) {
                const TPwdGuid id = S.ReadGuid(false);
                // Only accounts already read can be linked. AddRelated works both ways, so a pair
                // is joined when the later of the two is read, provided that one lists the
                // earlier.
                for (int j = 0; j < i; ++j)
                    if (fUsers[std::size_t(j)]->Id == id) {
                        u.AddRelated(fUsers[std::size_t(j)].get());
                        break;
                    }
            }
        }
        if (version >= 40001) {
            S.BeginBlock();
            S.EndBlock(u.ExtensionRef);
        }
    }
    if (version >= 40001) {
        S.BeginBlock();
        S.EndBlock(fExtRef);
    }
    // Without any administrator the first account becomes one; no account at all is legal.
    const bool anyAdmin = std::any_of(fUsers.begin(), fUsers.end(),
                                      [](const auto& u) { return u->Rights.empty() || Has(u->Rights, 'A'); });
    // Empty rights count as full ones, so clearing them is what makes the account an
    // administrator.
    if (!anyAdmin && !fUsers.empty()) fUsers.front()->Rights.clear();
    if (!fBase->Loading()) fBase->RebuildRootPermissions();
}

// ---- TPwdBaseChangesLog ----------------------------------------------------------------------

void TPwdBaseChangesLog::LoadFromStream(TCryptStream& S, const TPwdBase& Base)
{
    const int major = Base.MajorVersion();
    fItems.clear();
    const int32_t count = S.ReadInt(false);
    // 66 bytes is the smallest entry of the oldest layout: 8 for the time, 48 for three ids, 1
    // each for action and subject, and 8 for two string lengths.
    CheckCount(count, 66, S.Remaining(false));
    for (int32_t i = 0; i < count; ++i) {
        TPwdBaseChangeRec r;
        r.Time = S.ReadDouble(false);
        r.UserId = S.ReadGuid(false);
        r.Action = S.ReadByte(false);
        r.ItemId = S.ReadGuid(false);
        r.FolderId = S.ReadGuid(false);
        // The subject was a single byte before 213; reading the wrong width would shift everything
        // after it.
        r.Subject = major >= 213 ? S.ReadInt(false) : int32_t(S.ReadByte(false));
        std::string old = S.ReadString(false), now = S.ReadString(false);
        // Only masked copies stay in the entry; the clear texts are wiped as soon as these exist.
        r.OldValue = MaskedCopy(old);
        r.NewValue = MaskedCopy(now);
        WipeString(old);
        WipeString(now);
        if (major >= 196) r.Further = S.ReadRawString(false);
        if (major >= 198) r.ChangeKey = S.ReadGuid(false);
        if (major >= 216) {
            r.Further2 = S.ReadString(false);
            r.Further3 = S.ReadString(false);
        }
        if (Base.Version() >= 22003) r.SubjectId = S.ReadGuid(false);
        fItems.push_back(std::move(r));
    }
}

} // namespace kastelo
