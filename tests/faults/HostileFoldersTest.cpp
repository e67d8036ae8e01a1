// Hostile folders: what another local user (or an unlucky tree) puts into the source and mirror
// folders never makes the uploader read, send, move or delete a file outside the folders it owns, and
// never stops the pictures behind it. The real program against the real service; every picture is
// accounted for by its bytes, and the files outside are checked byte for byte.

#include "FaultRun.h"

#include "cycle/FolderWalk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace vesk;
using namespace std::chrono_literals;

namespace {

const QByteArray kKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE\n"
                        "-----END OPENSSH PRIVATE KEY-----\n";

// The hooks of VESK_TEST_HOOKS: armed by a file, released by removing it. Only in a private folder.
struct Hooks {
    explicit Hooks(test::FaultRun &run)
        : folder(run.profile.path(QStringLiteral("hooks")))
    {
        QDir().mkpath(folder);
        ::chmod(QFile::encodeName(folder).constData(), 0700);
        run.programEnvironment.insert(QStringLiteral("VESK_TEST_HOOKS"), folder);
    }
    void arm(const QString &name, const QByteArray &only = {}) // only: the one detail it pauses for
    {
        EXPECT_TRUE(test::writeFile(folder + QLatin1Char('/') + name, only));
    }
    bool reached(const QString &name)
    {
        return test::waitFor(
            [&] { return QFileInfo::exists(folder + QLatin1Char('/') + name + QStringLiteral(".reached")); }, 60s);
    }
    void release(const QString &name) { QFile::remove(folder + QLatin1Char('/') + name); }
    QString folder;
};

// A shell command run by another user (nobody), who shares the source folder.
bool asAnotherUser(const QString &command)
{
    return test::runProgram(QStringLiteral("setpriv"),
               { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                   QStringLiteral("sh"), QStringLiteral("-c"), command })
        == 0;
}

} // namespace

// Planted links, a picture named like an archive folder of the mirror, a mirror sub-folder that is a
// link to another user's folder, and a sub-folder that cannot be searched ahead of readable ones.
// The program runs without the capabilities that let root ignore permissions, and with a umask that
// leaves every bit: no folder it makes is writable by others.
TEST(HostileFolders, LinksCollisionsAndUnreachableFoldersTouchNothingOutsideAndStopNothing)
{
    test::FaultRun run;
    run.programWrapper
        = QStringList { QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("umask 0 && exec \"$0\" \"$@\"") };
    ASSERT_TRUE(run.service.start()) << run.service.errorString().toStdString();
    const QString outside = run.profile.path(QStringLiteral("outside"));
    ASSERT_TRUE(test::writeFile(outside + QStringLiteral("/.ssh/id_rsa"), kKey));
    const QByteArray precious = run.pictureBytes(QStringLiteral("someone else's picture"));
    ASSERT_TRUE(test::writeFile(outside + QStringLiteral("/Documents/IMG_5.JPG"), precious));

    // "ln -s ~/.ssh/id_rsa drop/key.jpg": never followed, never sent, never moved.
    ASSERT_TRUE(QDir().mkpath(run.source + QStringLiteral("/A links")));
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/.ssh/id_rsa"), run.source + QStringLiteral("/A links/key.jpg")));
    run.trackEntry(QStringLiteral("A links/key.jpg"));
    run.addPicture(QStringLiteral("A links/IMG_1.JPG"));
    ASSERT_EQ(::chmod(QFile::encodeName(run.source + QStringLiteral("/A links")).constData(), 0777), 0);

    // A sub-folder nobody but its owner can search: passed over, reported once, the rest goes.
    run.addPicture(QStringLiteral("B locked/IMG_1.JPG"), test::InSource, 0);
    ASSERT_EQ(::chmod(QFile::encodeName(run.source + QStringLiteral("/B locked")).constData(), 0644), 0);

    // A picture named like a folder of archived pictures in the mirror: parked, the folder stays, and
    // so does a file of its name in the problem folder (it lands beside as "Album 2").
    run.addPicture(QStringLiteral("C cam1/Album"), test::InProblem);
    run.pictures.back().keepsName = false;
    const QByteArray archived = run.pictureBytes(QStringLiteral("archived"));
    ASSERT_TRUE(test::writeFile(run.mirror + QStringLiteral("/C cam1/Album/IMG_0.JPG"), archived));
    ASSERT_TRUE(test::writeFile(run.problemPath(QStringLiteral("C cam1/Album")), precious));

    // The mirror's sub-folder is a link to another user's folder holding a picture of the same name:
    // neither the overwrite nor a folder made through the link.
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/Documents"), run.mirror + QStringLiteral("/D mirror link")));
    run.addPicture(QStringLiteral("D mirror link/IMG_5.JPG"), test::InSource);
    run.addPicture(QStringLiteral("D mirror link/autostart/IMG_6.JPG"), test::InSource);

    // A newcomer named like an archived picture: both kept, it lands beside as "IMG_0001 2.JPG".
    const QByteArray older = run.pictureBytes(QStringLiteral("archived IMG_0001"));
    ASSERT_TRUE(test::writeFile(run.mirrorPath(QStringLiteral("E last/IMG_0001.JPG")), older));
    run.addPicture(QStringLiteral("E last/IMG_0001.JPG"));
    run.pictures.back().keepsName = false;
    run.addPicture(QStringLiteral("E last/IMG_1.JPG"));
    run.writePreferences();
    ASSERT_TRUE(run.startProgram());
    ASSERT_TRUE(run.waitSettled(60s)) << run.inventory().toStdString() << run.programErrors().right(5000).toStdString();
    EXPECT_TRUE(run.stopProgram());
    run.verify();

    EXPECT_EQ(test::sha256OfFile(run.mirror + QStringLiteral("/C cam1/Album/IMG_0.JPG")), test::sha256Of(archived));
    EXPECT_EQ(test::sha256OfFile(run.problemPath(QStringLiteral("C cam1/Album"))), test::sha256Of(precious));
    EXPECT_EQ(test::sha256OfFile(run.mirrorPath(QStringLiteral("E last/IMG_0001.JPG"))), test::sha256Of(older));
    EXPECT_EQ(test::sha256OfFile(outside + QStringLiteral("/.ssh/id_rsa")), test::sha256Of(kKey));
    EXPECT_EQ(test::sha256OfFile(outside + QStringLiteral("/Documents/IMG_5.JPG")), test::sha256Of(precious));
    EXPECT_EQ(
        QDir(outside + QStringLiteral("/Documents")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
    for (const QString &made :
        { run.mirrorPath(QStringLiteral("A links")), run.problem, run.problemPath(QStringLiteral("C cam1")) })
        EXPECT_EQ(QFileInfo(made).permissions() & (QFile::WriteOther | QFile::ExeOwner), QFile::ExeOwner)
            << made.toStdString();
    // Every pass walked past them; each is reported once.
    const QString console = run.programErrors();
    const QString output = run.programOutput();
    for (const QString &line :
        { QStringLiteral("Passed over a symbolic link (links are never followed): [%1/A links/key.jpg]")
                .arg(run.source),
            QStringLiteral("Passed over [%1/B locked]: it cannot be reached (Permission denied)").arg(run.source),
            QStringLiteral("Nothing is made or moved through [%1/D mirror link]: a symbolic link is in the way (links "
                           "are never followed); its pictures stay in the source folder")
                .arg(run.mirror) }) {
        EXPECT_EQ(console.count(line), 1) << line.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[error] ") + line)) << line.toStdString();
    }
    EXPECT_EQ(console.count(QStringLiteral("A folder of that name is in the mirror folder; it is not replaced")), 1);
}

// A mirror sub-folder of another user and a problem sub-folder open to all: each refused once, the
// pictures bound for them stay. Then another user's copy that stalls mid-file past the quiet time
// (no lease can be taken on another user's file) and goes on once its upload has begun: sent again
// whole, and it lands as the user's own file.
TEST(HostileFolders, AnotherUsersFoldersAreRefusedAndTheirPicturesLandWholeAsTheUsersOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's folders and pictures need root, to hand them over with chown";
    test::FaultRun run({ QStringLiteral("--rule"), QStringLiteral("^W_=warning") });
    ASSERT_TRUE(run.service.start()) << run.service.errorString().toStdString();
    Hooks hooks(run);
    const QStringList refused { run.mirrorPath(QStringLiteral("F theirs")), run.problemPath(QStringLiteral("G open")) };
    ASSERT_TRUE(QDir().mkpath(refused[0]) && QDir().mkpath(refused[1]));
    ASSERT_EQ(::chown(QFile::encodeName(refused[0]).constData(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(refused[1]).constData(), 0777), 0);
    run.addPicture(QStringLiteral("F theirs/IMG_1.JPG"), test::InSource);
    run.addPicture(QStringLiteral("G open/W_1.JPG"), test::InSource);
    run.writePreferences();
    ASSERT_TRUE(run.startProgram());
    ASSERT_TRUE(test::waitFor([&] {
        return run.programErrors().contains(QStringLiteral("Scanning done - NO File found for uploading..."));
    })) << run.programErrors().right(5000).toStdString();

    const QByteArray whole = run.pictureBytes(QStringLiteral("S stalled/IMG_9.JPG"), 1 << 20);
    run.trackContent(QStringLiteral("S stalled/IMG_9.JPG"), whole, test::InMirror);
    run.trackContent(QStringLiteral("the stalled half"), whole.left(whole.size() / 2), test::Gone, 1, false);
    QFile copy(run.sourcePath(QStringLiteral("S stalled/IMG_9.JPG")));
    ASSERT_TRUE(QDir().mkpath(run.sourcePath(QStringLiteral("S stalled"))) && copy.open(QIODevice::WriteOnly));
    ASSERT_TRUE(copy.write(whole.left(whole.size() / 2)) == whole.size() / 2 && copy.flush());
    ASSERT_TRUE(::fchown(copy.handle(), 65534, 65534) == 0 && ::fchmod(copy.handle(), 0666) == 0);
    hooks.arm(QStringLiteral("before-move"));
    // Today's program moves the half it sent; the sound one stops before the move, finds it changed.
    ASSERT_TRUE(test::waitFor(
        [&] { return QFileInfo::exists(hooks.folder + QStringLiteral("/before-move.reached")) || !copy.exists(); },
        60s));
    ASSERT_TRUE(copy.write(whole.mid(whole.size() / 2)) == whole.size() - whole.size() / 2);
    copy.close();
    hooks.release(QStringLiteral("before-move"));
    ASSERT_TRUE(run.waitSettled(60s)) << run.inventory().toStdString() << run.programErrors().right(5000).toStdString();
    EXPECT_TRUE(run.stopProgram());
    run.verify();
    struct stat landed { };
    ASSERT_EQ(::stat(QFile::encodeName(run.mirrorPath(QStringLiteral("S stalled/IMG_9.JPG"))).constData(), &landed), 0);
    EXPECT_EQ(landed.st_uid, 0u);
    EXPECT_EQ(landed.st_mode & 07777, 0644u);
    EXPECT_TRUE(run.programOutput().contains(QStringLiteral("[not parked] G open/W_1.JPG")));
    for (const QString &folder : refused)
        EXPECT_EQ(run.programOutput().count(
                      QStringLiteral("[error] The folder [%1] is refused as a destination: ").arg(folder)),
            1);
}

// Another user shares the source folder (mode 1777). Once the scan has found their picture
// Album/IMG_1.JPG, they swap it for a link to a private file of the user's; while the walk reads their
// folder Shared, they swap that for a link to a private folder of the user's. Nothing there is
// listed, renamed or sent, and their pictures go once found again. Zed/IMG_2.JPG is removed once opened,
// before it is sent: gone, neither parked nor waiting for a retry.
TEST(HostileFolders, PicturesAndFoldersSwappedForLinksByAnotherUserLeadNowhere)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root, to run the swaps with setpriv --reuid";
    test::FaultRun run;
    ASSERT_TRUE(run.service.start()) << run.service.errorString().toStdString();
    Hooks hooks(run);
    const QString outside = run.profile.path(QStringLiteral("outside"));
    const QByteArray secret = run.pictureBytes(QStringLiteral("Documents/pic.jpg"));
    for (const char *file : { "/IMG_1.JPG", "/Cam/IMG_1.JPG" })
        ASSERT_TRUE(test::writeFile(outside + QLatin1String(file), secret));
    const QByteArray unrepaired = QFile::encodeName(outside + QStringLiteral("/Cam/")) + "\xff.JPG";
    ASSERT_EQ(::close(::creat(unrepaired.constData(), 0600)), 0);
    for (const char *file : { "Album/IMG_1.JPG", "Shared/Cam/IMG_1.JPG" }) {
        const QByteArray picture = run.pictureBytes(QLatin1String(file));
        ASSERT_TRUE(test::writeFile(run.sourcePath(QLatin1String(file)), picture));
        run.trackContent(QLatin1String(file), picture, test::InMirror, 1, false);
    }
    for (const char *entry : { "Album/IMG_1.JPG", "Shared" })
        run.trackEntry(QLatin1String(entry));
    ASSERT_EQ(::chmod(QFile::encodeName(run.profile.root()).constData(), 0711), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(run.source).constData(), 01777), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(run.sourcePath(QStringLiteral("Album"))).constData(), 0777), 0);
    ASSERT_EQ(::chown(QFile::encodeName(run.sourcePath(QStringLiteral("Shared"))).constData(), 65534, 65534), 0);
    // The swaps happen while the first pass runs, before the folder watcher is up: the timer finds the rest.
    run.writePreferences(
        { { QStringLiteral("prefAutoSynchronize"), true }, { QStringLiteral("prefSecondsBetweenScans"), 30.0 } });
    const QByteArray removed = run.pictureBytes(QStringLiteral("Zed/IMG_2.JPG"));
    ASSERT_TRUE(test::writeFile(run.sourcePath(QStringLiteral("Zed/IMG_2.JPG")), removed));
    run.trackContent(QStringLiteral("Zed/IMG_2.JPG"), removed, test::Gone, 0);
    hooks.arm(QStringLiteral("picture-found"));
    hooks.arm(QStringLiteral("folder-read"), "Shared");
    hooks.arm(QStringLiteral("picture-chosen"));
    ASSERT_TRUE(run.startProgram());

    ASSERT_TRUE(hooks.reached(QStringLiteral("picture-found"))) << run.programErrors().right(3000).toStdString();
    ASSERT_TRUE(asAnotherUser(
        QStringLiteral("cd '%1' && mv Album/IMG_1.JPG Album/IMG_2.JPG && ln -s '%2/IMG_1.JPG' Album/IMG_1.JPG")
            .arg(run.source, outside)));
    hooks.release(QStringLiteral("picture-found"));
    ASSERT_TRUE(hooks.reached(QStringLiteral("folder-read"))) << run.programErrors().right(3000).toStdString();
    ASSERT_TRUE(
        asAnotherUser(QStringLiteral("cd '%1' && mv Shared Shared2 && ln -s '%2' Shared").arg(run.source, outside)));
    hooks.release(QStringLiteral("folder-read"));
    ASSERT_TRUE(hooks.reached(QStringLiteral("picture-chosen")));
    ASSERT_TRUE(QFile::remove(run.source + QStringLiteral("/Zed/IMG_2.JPG")));
    hooks.release(QStringLiteral("picture-chosen"));

    ASSERT_TRUE(run.waitSettled(60s)) << run.inventory().toStdString() << run.programErrors().right(5000).toStdString();
    EXPECT_TRUE(run.stopProgram());
    run.verify();
    for (const char *file : { "/IMG_1.JPG", "/Cam/IMG_1.JPG" })
        EXPECT_EQ(test::sha256OfFile(outside + QLatin1String(file)), test::sha256Of(secret));
    EXPECT_EQ(::access(unrepaired.constData(), F_OK), 0);
    // The link swapped in for a picture is never opened: nothing is read through it, nor parked as unreadable.
    EXPECT_FALSE(run.programOutput().contains(QStringLiteral("[problem]"))) << run.programOutput().toStdString();
    EXPECT_TRUE(run.programOutput().contains(
        QStringLiteral("[gone] Zed/IMG_2.JPG (uploaded 0, in problem folder 0, to retry 0)")));
}

// The start-up removal of empty source folders found Old empty; a picture arrives before the removal.
TEST(HostileFolders, PictureArrivingBeforeAnEmptyFolderIsRemovedStays)
{
    test::FaultRun run;
    ASSERT_TRUE(run.service.start()) << run.service.errorString().toStdString();
    Hooks hooks(run);
    const QByteArray old = QFile::encodeName(run.source + QStringLiteral("/Old"));
    const struct utimbuf fourDaysAgo {
        time(nullptr) - 4 * 86400, time(nullptr) - 4 * 86400
    };
    run.writePreferences();
    hooks.arm(QStringLiteral("before-folder-removal"));
    for (const mode_t mode : { 0755, 0700 }) { // in a hooks folder others may enter, no hook arms
        ::chmod(QFile::encodeName(hooks.folder).constData(), mode);
        ASSERT_EQ(::mkdir(old.constData(), 0755), 0);
        ASSERT_EQ(::utime(old.constData(), &fourDaysAgo), 0);
        ASSERT_TRUE(run.startProgram());
        if (mode == 0700)
            break;
        ASSERT_TRUE(test::waitFor([&] { return !QFileInfo::exists(QFile::decodeName(old)); }, 60s));
        EXPECT_TRUE(run.stopProgram());
    }
    EXPECT_TRUE(run.programErrors().contains(QStringLiteral("test hooks are off: %1 has mode 0755").arg(hooks.folder)));

    ASSERT_TRUE(hooks.reached(QStringLiteral("before-folder-removal")))
        << run.programErrors().right(3000).toStdString();
    run.addPicture(QStringLiteral("Old/IMG_1.JPG"));
    hooks.release(QStringLiteral("before-folder-removal"));

    ASSERT_TRUE(run.waitSettled(60s)) << run.inventory().toStdString() << run.programErrors().right(5000).toStdString();
    EXPECT_TRUE(run.stopProgram());
    run.verify();
}

// The walk never enters the mirror or the problem folder, even inside the folder it walks and even
// when they are named through a link.
TEST(HostileFolders, WalkNeverEntersTheMirrorOrProblemFolder)
{
    test::TempProfile profile;
    const QString source = profile.path(QStringLiteral("source"));
    for (const char *file : { "Uploaded/T/IMG_1.JPG", "Problem Folder/T/IMG_1.JPG", "T/IMG_1.JPG" })
        ASSERT_TRUE(test::writeFile(source + QLatin1Char('/') + QLatin1String(file), "picture"));
    const QString mirrorLink = profile.path(QStringLiteral("mirror-link"));
    ASSERT_TRUE(QFile::link(source + QStringLiteral("/Uploaded"), mirrorLink));

    FolderWalk walk(source, mirrorLink);
    walk.keepOut({ source + QStringLiteral("/Problem Folder") });
    QStringList offered;
    walk.findFirst([&](const QString &relative) {
        offered << relative;
        return FolderWalk::Verdict::Skip;
    });
    EXPECT_EQ(offered, QStringList { QStringLiteral("T/IMG_1.JPG") });
    EXPECT_FALSE(QFileInfo::exists(source + QStringLiteral("/Uploaded/Uploaded")));
}
