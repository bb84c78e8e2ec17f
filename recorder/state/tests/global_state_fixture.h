// A fresh global state and a zeroed settings record for one test.
#pragma once

#include <string.h>

#include <memory>

#include "global_data.h"
#include "model.h"
#include "system_config.h"

class GlobalStateFixture {
public:
    GlobalStateFixture() : m_data(new GlobalData()) {
        memset(&SYS, 0, sizeof SYS);
        model_init();
        gbl = m_data.get();
        CGlobalCurData::SetProtocolVersionSource(nullptr);
    }
    ~GlobalStateFixture() {
        CGlobalCurData::SetProtocolVersionSource(nullptr);
        gbl = nullptr;
    }
    GlobalData* data() { return m_data.get(); }

private:
    std::unique_ptr<GlobalData> m_data;
};
