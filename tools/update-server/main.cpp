/*
 * Runs one of four jobs chosen by the arguments: printing the usage, making a signing key,
 * exporting the publish folder as static files, or serving it over HTTPS. The first three end
 * inside their own branch, so the code after them only deals with serving. There the folder,
 * signing key and certificate are checked before the port is bound, and patches are made in the
 * background while requests are answered. The main thread then stays in Run until the signal
 * thread calls Stop. Exit code 2 means the arguments made no sense, 1 that the work failed.
 */
#include "Certificates.h"
#include "PublishFolder.h"
#include "StaticExport.h"
#include "UpdateServer.h"
#include "platform/AtomicFile.h"

#include <QDateTime>
#include <QFileInfo>

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace {

// Returns the exit code so that a caller can report and leave main in one statement.
int Fail(const QString& message)
{
    std::cerr << "orvi-update-server: " << message.toStdString() << std::endl;
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Termination signals are taken by one thread that stops the server; every other thread
    // (the server's pool included) inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Has to run before the first thread is created, because a thread copies its creator's mask. A
    // thread with these signals unblocked could receive one and end the process by default action,
    // bypassing sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // Looked for at any position, so "export --help" prints the usage too instead of exporting.
    if (args.contains(QLatin1String("--help"))) {
        std::cout << UpdateServerUsage().toStdString();
        return 0;
    }
    if (!args.isEmpty() && args[0] == QLatin1String("keygen")) {
        if (args.size() != 2) {
            std::cerr << UpdateServerUsage().toStdString();
            return 2;
        }
        QByteArray publicKey;
        const QString failure = GenerateSigningKeyFile(args[1], publicKey);
        if (!failure.isEmpty())
            return Fail(failure);
        std::cout << publicKey.toStdString() << std::endl;
        // On standard error: `KEY=$(orvi-update-server keygen FILE)` still gets the key alone.
        std::cerr << "key id " << CatalogueSignature::KeyId(QByteArray::fromBase64(publicKey)).toStdString()
                  << " (refusals and the launcher's settings name the key by it)" << std::endl;
        return 0;
    }
    QString error;
    if (!args.isEmpty() && args[0] == QLatin1String("export")) {
        const auto exportOptions = ParseExportArguments(args.mid(1), error);
        if (!exportOptions) {
            std::cerr << "orvi-update-server: " << error.toStdString() << "\n"
                      << UpdateServerUsage().toStdString();
            return 2;
        }
        CatalogueSignature::TKeyPair key;
        if (!exportOptions->signKeyFile.isEmpty()) {
            key = ReadSigningKeyFile(exportOptions->signKeyFile, error);
            if (!error.isEmpty())
                return Fail(error);
        }
        TPublishFolder folder(exportOptions->root, exportOptions->patchCache);
        if (const QString problem = folder.CheckPatchCache(); !problem.isEmpty())
            return Fail(problem);
        const TExportResult result =
            ExportStaticTree(folder, exportOptions->out, key.privateKey.isEmpty() ? nullptr : &key,
                             qint64(exportOptions->signDays) * 24 * 3600, QDateTime::currentSecsSinceEpoch());
        // Printed before the result is checked, so the details also appear when the export failed.
        for (const QString& problem : result.problems)
            std::cerr << "orvi-update-server: " << problem.toStdString() << std::endl;
        if (!result.ok())
            return Fail(result.error);
        // Patch problems are only warnings: the exit code stays 0.
        for (const QString& problem : result.patches.problems)
            std::cerr << "orvi-update-server: warning: " << problem.toStdString() << std::endl;
        std::cout << result.patches.Line().toStdString() << std::endl;
        std::cout << "exported " << QFileInfo(exportOptions->root).absoluteFilePath().toStdString() << " to "
                  << QFileInfo(exportOptions->out).absoluteFilePath().toStdString() << ": " << result.written
                  << " written, " << result.unchanged << " unchanged, " << result.removed << " removed"
                  << std::endl;
        return 0;
    }
    const auto options = ParseUpdateServerArguments(args, error);
    if (!options) {
        std::cerr << "orvi-update-server: " << error.toStdString() << "\n"
                  << UpdateServerUsage().toStdString();
        return 2;
    }
    if (!QFileInfo(options->root).isDir())
        return Fail(QStringLiteral("the publish folder does not exist: ") + options->root);
    CatalogueSignature::TKeyPair signingKey;
    if (!options->signKeyFile.isEmpty()) {
        // A key that was asked for but cannot be read ends the start, rather than letting the
        // server answer unsigned.
        signingKey = ReadSigningKeyFile(options->signKeyFile, error);
        if (!error.isEmpty())
            return Fail(error);
    }

    // Declared before the server, which keeps a reference to it: locals are destroyed in reverse
    // order, so the folder outlives the server.
    TPublishFolder folder(options->root, options->patchCache);
    if (const QString problem = folder.CheckPatchCache(); !problem.isEmpty())
        return Fail(problem);
    std::unique_ptr<TUpdateServer> server;
    if (!options->selfSignedFile.isEmpty()) {
        const TKeyPair ca = MakeCertificateAuthority(QStringLiteral("orvi-update-server local CA"));
        QStringList dns{QStringLiteral("localhost")};
        QStringList ips{QStringLiteral("127.0.0.1")};
        const QString host = options->host;
        if (host.contains(QLatin1Char(':')) || host.front().isDigit()) {
            if (!ips.contains(host))
                ips << host;
        } else if (!dns.contains(host)) {
            dns << host;
        }
        const TKeyPair leaf = MakeServerCertificate(ca, dns, ips);
        if (!leaf.isValid())
            return Fail(QStringLiteral("cannot make a certificate"));
        // Clients are given the CA certificate to trust, not the leaf; the CA's private key is not
        // written here.
        const FileWriteResult written =
            WriteFileAtomically(options->selfSignedFile, CertificatePem(ca.cert.get()));
        if (!written.ok())
            return Fail(QStringLiteral("cannot write %1: %2")
                            .arg(options->selfSignedFile, QString::fromLocal8Bit(written.error.message())));
        // The leaf is freed at the end of this block; the server holds its own references to the
        // certificate and key.
        server = std::make_unique<TUpdateServer>(folder, leaf.cert.get(), leaf.key.get(), &std::cout);
    } else {
        server = std::make_unique<TUpdateServer>(folder, options->certFile, options->keyFile, &std::cout);
    }
    if (!server->IsValid())
        return Fail(QStringLiteral("the certificate or key cannot be used"));
    server->SetRateLimit(options->rateLimit);
    server->SetDropAfter(options->dropAfter);
    // Widened before multiplying, so a large day count does not overflow int. The default 7 days
    // give 604800 seconds.
    if (!signingKey.privateKey.isEmpty())
        server->SetSigningKey(signingKey, qint64(options->signDays) * 24 * 3600);
    // With port 0 the system picks one, so the address printed below uses this result and not the
    // option.
    const int port = server->Bind(options->host, options->port);
    if (port < 0)
        return Fail(QStringLiteral("cannot listen on %1:%2").arg(options->host).arg(options->port));

    const QString shownHost =
        options->host.contains(QLatin1Char(':')) ? '[' + options->host + ']' : options->host;
    std::cout << "serving " << QFileInfo(options->root).absoluteFilePath().toStdString() << " at https://"
              << shownHost.toStdString() << ':' << port << "/bin/" << std::endl;
    // Served meanwhile without patches: clients fetch whole files until they are made.
    server->MakePatchesInBackground();

    // Waiting in an ordinary thread lets Stop take locks or allocate, which a signal handler must
    // not do. Detached because a join would hang if Run returned without any signal having come.
    std::thread([&server, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        server->Stop();
    }).detach();
    server->Run();
    return 0;
}
