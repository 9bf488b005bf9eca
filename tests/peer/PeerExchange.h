#pragma once
namespace kastelo::peer
{

class TPeerModel;

// The import's server methods: "GetAvailableDbName" [name] gives the name itself when no
// database has it (case ignored), else the name followed by " (2)", " (3)" ... that is free.
class TPeerExchange
{
public:
    explicit TPeerExchange(TPeerModel& model);

private:
    TPeerModel& model_;
};

} // namespace kastelo::peer
