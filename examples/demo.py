"""Demo: the SDK's module tree, then whatever of the simulated devices the
installed build can drive."""
import asyncio
import importlib.metadata
import logging
import math
import os
import sys

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

import ra_duvuvi_zaz as rdz  # noqa: E402  (logs its version through `logging`)


def print_tree():
    print("ra_duvuvi_zaz", importlib.metadata.version("ra_duvuvi_zaz"))
    for name in rdz.__all__:
        obj = getattr(rdz, name)
        if type(obj).__name__ == "module":
            names = getattr(obj, "__all__", [])
            print(f"  {name}/ ({len(names)} names)")
            for child in names:
                print(f"    {child}")
        else:
            print(f"  {name}")


def band_power(samples, fs, freq):
    """Power of one frequency component (a single DFT bin)."""
    re = sum(x * math.cos(2 * math.pi * freq * i / fs) for i, x in enumerate(samples))
    im = sum(x * math.sin(2 * math.pi * freq * i / fs) for i, x in enumerate(samples))
    return (re * re + im * im) / len(samples) ** 2


def filter_mains_noise():
    fs, n = 250.0, 2500
    signal = [math.sin(2 * math.pi * 10 * i / fs) + 0.8 * math.sin(2 * math.pi * 50 * i / fs)
              for i in range(n)]
    rdz.set_env_noise_filter_cfg(rdz.NoiseTypes.FIFTY, fs)
    cleaned = rdz.remove_env_noise(signal, 0)
    half = n // 2  # past the filter's settling time
    removed = 1 - band_power(cleaned[half:], fs, 50) / band_power(signal[half:], fs, 50)
    kept = band_power(cleaned[half:], fs, 10) / band_power(signal[half:], fs, 10)
    print(f"mains noise: 50 Hz power removed {removed:.4%}, 10 Hz signal kept {kept:.2%}")
    band = rdz.BandPassFilter(fs, 8.0, 12.0)
    alpha = band.filter(signal)
    print(f"band-pass 8-12 Hz: 10 Hz kept {band_power(alpha[half:], fs, 10) / band_power(signal[half:], fs, 10):.2%}")


async def drive_hand(sim):
    from ra_duvuvi_zaz import orvex
    orvex.init_config(orvex.OrvexFirmwareType.V2Standard)
    hand = await orvex.modbus_open(sim.path, orvex.Baudrate.Baud115200, 1)
    info = await hand.get_device_info(1)
    print(f"hand: {info.sku_type}, serial {info.serial_number}, firmware {info.firmware_version}")
    print(f"finger positions before: {await hand.get_finger_positions(1)}")
    await hand.set_finger_positions(1, [10, 20, 30, 40, 50, 60])  # percent, thumb first
    await hand.set_finger_position_with_millis(1, orvex.FingerId.Index, 800, 250)
    await hand.set_finger_speed(1, orvex.FingerId.Pinky, -100)
    moves = [r for r in sim.request_log() if r.function in (6, 16)]
    for r in moves:
        print(f"  hand received: write {len(r.values)} register(s) at {r.address}: {r.values}")


def hand_demo():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))
    from hand_sim import HandSim
    with HandSim(slave_ids=(1,), fw_type="V2Standard") as sim:
        asyncio.run(drive_hand(sim))


async def drive_kit(sim):
    from ra_duvuvi_zaz import pasko
    replies = []
    rdz.set_msg_resp_callback(lambda device_id, text: replies.append((device_id, text)))
    parser = rdz.MessageParser("kit-1", rdz.MsgType.Pasko)
    kit = pasko.PyPaskoDevice(sim.path, 115200)
    await kit.start_data_stream(parser)
    await kit.get_dongle_info()
    await kit.set_afe_config(pasko.AfeSampleRate.AFE_SR_500, 0xFF)
    await kit.set_imu_config(pasko.PaskoImuSampleRate.IMU_SR_100)
    await kit.start_sensor_data_stream()
    await asyncio.sleep(0.2)
    await kit.stop_sensor_data_stream()
    await asyncio.sleep(0.1)
    for device_id, text in replies:
        print(f"kit reply from {device_id}: {text}")
    for row in pasko.get_afe_buffer(3, False):
        samples = ", ".join(f"{v:.1f}" for v in row[2:])
        print(f"kit AFE seq {row[0]:.0f}, lead-off bits {row[1]:.0f}: {samples} uV")
    for row in pasko.get_imu_buffer(3, False):
        print(f"kit IMU seq {row[0]}: acc {row[1:4]}, gyro {row[4:7]}")


def kit_demo():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))
    from kit_sim import KitSim
    with KitSim(stream_period=0.005) as sim:
        asyncio.run(drive_kit(sim))


async def drive_cap(sim):
    from ra_duvuvi_zaz import wendle
    results = []
    rdz.set_imp_data_callback(lambda chip, values: results.append((chip, values)))
    rdz.set_msg_resp_callback(lambda device_id, text: print(f"cap reply from {device_id}: {text}"))
    cap = wendle.WendleClient("127.0.0.1", sim.port)
    await cap.start_data_stream(rdz.MessageParser("cap-1", rdz.MsgType.Wendle))
    await cap.get_device_info()
    await cap.set_eeg_config(wendle.EegSampleRate.SR_250Hz, wendle.EegSignalGain.GAIN_24,
                             wendle.EegSignalSource.NORMAL)
    await cap.start_eeg_stream()
    await asyncio.sleep(0.5)  # the simulated cap streams its blocks
    for row in wendle.get_eeg_buffer(3, True):
        print(f"cap EEG seq {row[0]:.0f}: " + ", ".join(f"{v:.2f}" for v in row[1:5]) + ", ... uV")
    # One lead-off round: chip 1 driven at 31.25 Hz, 6 nA.
    await cap.start_leadoff_check(False, wendle.LeadOffFreq.Ac31p2hz, wendle.LeadOffCurrent.Cur6nA)
    for _ in range(500):
        if results:
            break
        await asyncio.sleep(0.01)
    await cap.stop_leadoff_check()
    for chip, values in results[:1]:
        print(f"cap lead-off chip {chip}: " + ", ".join(f"{v:.1f}" for v in values[:8]) + " kOhm")


def cap_demo():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))
    from cap_sim import CapSim

    async def main():
        async with CapSim() as sim:
            sim.eeg_stream_blocks = 40
            await drive_cap(sim)
    asyncio.run(main())


if __name__ == "__main__":
    print_tree()
    filter_mains_noise()
    hand_demo()
    kit_demo()
    cap_demo()
