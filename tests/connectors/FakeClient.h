#pragma once
// A stand-in for the running client on the integration channel: it owns the client window,
// answers the alive check, reads the form that an action put into the block, writes the filled
// form back and hands it to the instance that asked, and logs every action to a file.
#include <map>
#include <memory>
#include <string>

#include "integration/IntegrationBase.h"

namespace kastelo::test
{

class TFakeClient
{
public:
    // FillValues: field id -> value written into the form of a fill action. LogPath: one JSON
    // line per action ("-": standard output) ({"action":N,"URL":...,"Title":...,"Path":...,"FocusedId":...,
    // "Fields":{id:text},"Bounds":{id:[l,t,r,b]},"Flags":{id:"p" password, "r" read-only, "l" list}}).
    TFakeClient(std::map<std::string, std::string> FillValues, std::string LogPath);
    ~TFakeClient();
    // Serves messages for up to Ms of real time.
    void Serve(uint32_t Ms);
    HWND Window() const;

private:
    int64_t Handle(const TMessage& M);
    std::map<std::string, std::string> values_;
    std::string log_;
    std::unique_ptr<TMessageEndpoint> ep_;
};

} // namespace kastelo::test
