/*
 * Tables of what the top module and each child module hold. Module start-up passes each one to
 * fill_module, so a list's order is the order its names take in that module's __all__: classes
 * first, then functions. The top table, for example, adds its thirteen classes, then its nine
 * functions. The armband child has no table and is created empty. A name listed twice would be
 * appended to __all__ twice, and the later object would replace the earlier attribute.
 */
#include "python/module_tree.hpp"

#include "python/catalogue.hpp"

namespace rdz::py {

// clang-format off
const ModuleContents top_module_contents{
    {&cls_LogLevel, &cls_MsgType, &cls_NoiseTypes, &cls_DownsamplingOperations, &cls_MessageParser, &cls_MessageStream, &cls_PyTcpClient, &cls_PyTcpStream, &cls_PySerialStream, &cls_LowPassFilter, &cls_HighPassFilter, &cls_BandPassFilter, &cls_BandStopFilter},
    {&fn_get_bytes, &fn_apply_downsampling, &fn_set_env_noise_filter_cfg, &fn_remove_env_noise, &fn_available_usb_ports, &fn_set_msg_resp_callback, &fn_set_eeg_data_callback, &fn_set_imu_data_callback, &fn_set_imp_data_callback}};
// Contents of the child attribute "ble": two classes and twelve functions.
const ModuleContents ble_module_contents{
    {&cls_CentralAdapterState, &cls_ConnectionState},
    {&fn_ble_init_adapter, &fn_ble_start_scan, &fn_ble_stop_scan, &fn_ble_connect, &fn_ble_disconnect, &fn_ble_set_adapter_state_callback, &fn_ble_set_device_discovered_callback, &fn_ble_set_scan_result_callback, &fn_ble_set_connection_state_callback, &fn_ble_set_received_data_callback, &fn_ble_set_battery_level_callback, &fn_ble_set_device_info_callback}};
// Contents of the child "wendle": nine classes, then seventeen functions, in this order.
const ModuleContents wendle_module_contents{
    {&cls_WendleClient, &cls_EegSampleRate, &cls_EegSignalGain, &cls_EegSignalSource, &cls_ImuSampleRate, &cls_WiFiSecurity, &cls_LeadOffChip, &cls_LeadOffFreq, &cls_LeadOffCurrent},
    {&fn_wendle_start_scan, &fn_wendle_stop_scan, &fn_wendle_set_eeg_buffer_cfg, &fn_wendle_set_imu_buffer_cfg, &fn_wendle_clear_eeg_buffer, &fn_wendle_clear_imu_buffer, &fn_wendle_clear_imp_eeg_buffers, &fn_wendle_get_eeg_buffer, &fn_wendle_get_imu_buffer, &fn_wendle_parse_eeg_data, &fn_wendle_calculate_fft_data, &fn_wendle_apply_impendance_filter, &fn_wendle_get_ble_device_info, &fn_wendle_get_wifi_config, &fn_wendle_get_wifi_status, &fn_wendle_set_ble_device_info, &fn_wendle_set_wifi_config}};
// Contents of the child "pasko": six classes, then nine functions.
const ModuleContents pasko_module_contents{
    {&cls_SamplingRate, &cls_AfeSampleRate, &cls_PaskoImuSampleRate, &cls_MagSampleRate, &cls_CtrlBoxPort, &cls_PyPaskoDevice},
    {&fn_pasko_pasko_set_afe_buffer_cfg, &fn_pasko_pasko_set_imu_buffer_cfg, &fn_pasko_pasko_set_mag_buffer_cfg, &fn_pasko_pasko_clear_afe_buffer, &fn_pasko_pasko_clear_imu_buffer, &fn_pasko_pasko_clear_mag_buffer, &fn_pasko_get_afe_buffer, &fn_pasko_get_imu_buffer, &fn_pasko_get_mag_buffer}};
// The largest table: twenty-nine classes, then four functions, added to the child "orvex" in this
// order.
const ModuleContents orvex_module_contents{
    {&cls_OrvexFirmwareType, &cls_Baudrate, &cls_BaudrateCAN, &cls_OrvexError, &cls_SkuType, &cls_FingerId, &cls_FingerUnitMode, &cls_MotorState, &cls_LedMode, &cls_LedColor, &cls_ForceLevel, &cls_PressState, &cls_ActionSequenceId, &cls_ActionCmd, &cls_ActionStatus, &cls_DfuState, &cls_RegisterAddressV1, &cls_RegisterAddressV2, &cls_PyModbusClient, &cls_SerialPortCfg, &cls_DeviceInfo, &cls_MotorStatusData, &cls_TouchSensorStatus, &cls_TouchRawData, &cls_LedInfo, &cls_ButtonPressEvent, &cls_ActionSequenceItem, &cls_ActionSequence, &cls_TurboConfig},
    {&fn_orvex_init_config, &fn_orvex_modbus_open, &fn_orvex_modbus_close, &fn_orvex_list_available_ports}};

// clang-format on

}  // namespace rdz::py
