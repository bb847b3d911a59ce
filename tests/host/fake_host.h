// A tiny in-process host for unit tests of the module side: it hands the
// dispatcher an in_data whose callbacks record every call, keeps handles in
// vectors, and can be told to refuse a definition or a handle.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/effect_api.h"

namespace tessaly::test {

struct FakeHost {
    struct Block {
        std::vector<unsigned char> bytes;
        int locks = 0;
    };

    PF_UtilCallbacks utils{};
    PF_InData in{};
    PF_OutData out{};

    std::vector<PF_ParamDef> added;       // every definition offered to add_param, accepted or not
    int rejectDefinition = -1;            // 0-based definition add_param refuses
    PF_Err rejectStatus = -7;
    int registerCalls = 0;
    PF_CustomUIInfo registered{};
    PF_Err registerStatus = PF_Err_NONE;

    bool refuseHandles = false;
    bool refuseLocks = false;
    std::vector<std::unique_ptr<Block>> handles;   // every handle ever made
    int disposed = 0;
    int lockCalls = 0, unlockCalls = 0;

    FakeHost() {
        utils.ansi.strcpy = [](char* dst, const char* src) { return std::strcpy(dst, src); };
        utils.host_new_handle = [](PF_ProgPtr ref, uint64_t size) -> PF_Handle {
            FakeHost& h = self(ref);
            if (h.refuseHandles) return nullptr;
            h.handles.push_back(std::make_unique<Block>());
            h.handles.back()->bytes.assign(size, 0xCD);   // not zero: setup must initialise it
            return reinterpret_cast<PF_Handle>(h.handles.back().get());
        };
        utils.host_lock_handle = [](PF_ProgPtr ref, PF_Handle handle) -> void* {
            FakeHost& h = self(ref);
            ++h.lockCalls;
            if (h.refuseLocks) return nullptr;
            Block* b = reinterpret_cast<Block*>(handle);
            ++b->locks;
            return b->bytes.data();
        };
        utils.host_unlock_handle = [](PF_ProgPtr ref, PF_Handle handle) {
            ++self(ref).unlockCalls;
            --reinterpret_cast<Block*>(handle)->locks;
        };
        utils.host_dispose_handle = [](PF_ProgPtr ref, PF_Handle handle) {
            FakeHost& h = self(ref);
            ++h.disposed;
            reinterpret_cast<Block*>(handle)->bytes.clear();
        };
        in.inter.add_param = [](PF_ProgPtr ref, PF_ParamIndex index, const PF_ParamDef* def) -> PF_Err {
            FakeHost& h = self(ref);
            if (index != -1) return PF_Err_BAD_PARAM;
            h.added.push_back(*def);
            return static_cast<int>(h.added.size()) - 1 == h.rejectDefinition ? h.rejectStatus : PF_Err_NONE;
        };
        in.inter.register_ui = [](PF_ProgPtr ref, const PF_CustomUIInfo* info) -> PF_Err {
            FakeHost& h = self(ref);
            ++h.registerCalls;
            h.registered = *info;
            return h.registerStatus;
        };
        in.utils = &utils;
        in.effect_ref = reinterpret_cast<PF_ProgPtr>(this);
        in.time_scale = 100;
        in.time_step = 4;
    }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    static FakeHost& self(PF_ProgPtr ref) { return *reinterpret_cast<FakeHost*>(ref); }

    // The block behind a handle, as the module sees it while locked.
    template <typename T>
    T& record(PF_Handle handle) {
        return *reinterpret_cast<T*>(reinterpret_cast<Block*>(handle)->bytes.data());
    }
    std::size_t blockSize(PF_Handle handle) { return reinterpret_cast<Block*>(handle)->bytes.size(); }
    int locksHeld() const {
        int n = 0;
        for (const auto& b : handles) n += b->locks;
        return n;
    }
};

}  // namespace tessaly::test
