#include "base/callback_hook.hpp"

namespace rdz::base {

MsgRespHook& msg_resp_hook() {
  // Never destroyed: worker threads may deliver until the process ends.
  static MsgRespHook* hook = new MsgRespHook;
  return *hook;
}

ImpDataHook& imp_data_hook() {
  static ImpDataHook* hook = new ImpDataHook;
  return *hook;
}

}  // namespace rdz::base
