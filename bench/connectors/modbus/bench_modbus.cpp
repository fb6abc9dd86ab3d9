// Read-holding-registers round trips per second: our master and a libmodbus
// client against the same device simulator, in one run. The ratio of the two
// rates is what counts; run with --benchmark_repetitions for stable figures.
#include "kalvomodbusdevice.h"
#include "kalvomodbustcpmaster.h"
#include "simulatorthread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <modbus.h>

namespace {
// Created on first use and then shared, so both benchmarks talk to the same instance and port. The
// first call comes from main, after the application object exists.
SimulatorThread *simulator()
{
    static SimulatorThread sim;
    return &sim;
}

// Both clients read two registers from this address, which keeps their rates comparable.
constexpr quint16 Address = KalvoModbusDevice::registerOf(10);

void BM_MasterReadHoldingRegisters(benchmark::State &state)
{
    KalvoModbusTcpMaster master;
    QEventLoop loop;
    QObject::connect(&master, &ModbusTcpMaster::connected, &loop, &QEventLoop::quit);
    // The loop ends on the connection or after five seconds, whichever comes first, so
    // isConnected() has to tell the two apart afterwards.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    master.connectToHost(QStringLiteral("127.0.0.1"), simulator()->port());
    loop.exec();
    if (!master.isConnected()) {
        state.SkipWithError("master did not connect");
        return;
    }
    for (auto _ : state) {
        bool error = false;
        const QList<quint16> values = master.readHoldingRegisters(Address, 2, &error);
        if (error || values.size() != 2) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(values);
    }
    // One item is one round trip, so the reported items per second is the request rate.
    state.SetItemsProcessed(state.iterations());
}
// A round trip is mostly waiting for the socket, which CPU time would leave out, so the rate is
// based on wall time.
BENCHMARK(BM_MasterReadHoldingRegisters)->UseRealTime();

void BM_LibmodbusReadHoldingRegisters(benchmark::State &state)
{
    modbus_t *context = modbus_new_tcp("127.0.0.1", simulator()->port());
    modbus_set_slave(context, KalvoModbusDevice::UnitIdentifier);
    if (modbus_connect(context) != 0) {
        state.SkipWithError("libmodbus did not connect");
        // The context is allocated before connecting, so it must be freed here too; there is no
        // connection to close yet.
        modbus_free(context);
        return;
    }
    for (auto _ : state) {
        uint16_t values[2];
        // libmodbus returns the number of registers read, or -1 on failure, so one comparison
        // catches errors and short answers.
        if (modbus_read_registers(context, Address, 2, values) != 2) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations());
    modbus_close(context);
    modbus_free(context);
}
BENCHMARK(BM_LibmodbusReadHoldingRegisters)->UseRealTime();
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Starts the simulator before any timing and ends with exit code 1 if it has no port to offer.
    if (!simulator()->isListening())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
