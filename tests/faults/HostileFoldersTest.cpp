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
#include <sys/stat.h>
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
    void arm(const QString &name) { EXPECT_TRUE(test::writeFile(folder + QLatin1Char('/') + name, {})); }
    bool reached(const QString &name)
    {
        return test::waitFor(
            [&] { return QFileInfo::exists(folder + QLatin1Char('/') + name + QStringLiteral(".reached")); }, 60s);
    }
    void release(const QString &name) { QFile::remove(folder + QLatin1Char('/') + name); }
    QString folder;
};

} // namespace

// Planted links, a picture named like an archive folder of the mirror, a mirror sub-folder that is a
// link to another user's folder, and a sub-folder that cannot be searched ahead of readable ones.
// The program runs without the capabilities that let root ignore permissions.
TEST(HostileFolders, LinksCollisionsAndUnreachableFoldersTouchNothingOutsideAndStopNothing)
{
    test::FaultRun run;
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

    // A sub-folder nobody but its owner can search: passed over, reported once, the rest goes.
    run.addPicture(QStringLiteral("B locked/IMG_1.JPG"), test::InSource, 0);
    ASSERT_EQ(::chmod(QFile::encodeName(run.source + QStringLiteral("/B locked")).constData(), 0644), 0);

    // A picture named like a folder of archived pictures in the mirror: parked, the folder stays.
    run.addPicture(QStringLiteral("C cam1/Album"), test::InProblem);
    const QByteArray archived = run.pictureBytes(QStringLiteral("archived"));
    ASSERT_TRUE(test::writeFile(run.mirror + QStringLiteral("/C cam1/Album/IMG_0.JPG"), archived));

    // The mirror's sub-folder is a link to another user's folder holding a picture of the same name:
    // the upload may happen, the overwrite must not.
    ASSERT_TRUE(QFile::link(outside + QStringLiteral("/Documents"), run.mirror + QStringLiteral("/D mirror link")));
    run.addPicture(QStringLiteral("D mirror link/IMG_5.JPG"), test::InSource);

    run.addPicture(QStringLiteral("E last/IMG_1.JPG"));
    run.writePreferences();
    ASSERT_TRUE(run.startProgram());
    ASSERT_TRUE(run.waitSettled(60s)) << run.inventory().toStdString() << run.programErrors().right(5000).toStdString();
    EXPECT_TRUE(run.stopProgram());
    run.verify();

    EXPECT_EQ(test::sha256OfFile(run.mirror + QStringLiteral("/C cam1/Album/IMG_0.JPG")), test::sha256Of(archived));
    EXPECT_EQ(test::sha256OfFile(outside + QStringLiteral("/.ssh/id_rsa")), test::sha256Of(kKey));
    EXPECT_EQ(test::sha256OfFile(outside + QStringLiteral("/Documents/IMG_5.JPG")), test::sha256Of(precious));
    EXPECT_EQ(QDir(outside + QStringLiteral("/Documents")).entryList(QDir::Files).size(), 1);
    // Every pass walked past them; each is reported once.
    const QString console = run.programErrors();
    const QString output = run.programOutput();
    for (const QString &line :
        { QStringLiteral("Passed over a symbolic link (links are never followed): [%1/A links/key.jpg]")
                .arg(run.source),
            QStringLiteral("Passed over [%1/B locked]: it cannot be reached (Permission denied)").arg(run.source) }) {
        EXPECT_EQ(console.count(line), 1) << line.toStdString();
        EXPECT_TRUE(output.contains(QStringLiteral("[error] ") + line)) << line.toStdString();
    }
    EXPECT_EQ(console.count(QStringLiteral("A folder of that name is in the mirror folder; it is not replaced")), 1);
}

// Between the scan that found Table/IMG_1.JPG and its opening, another user swaps the folder Table
// for a link to a folder of theirs (or the victim's) holding a file of the same name.
TEST(HostileFolders, FolderSwappedForALinkAfterTheScanLeadsNowhere)
{
    test::FaultRun run;
    ASSERT_TRUE(run.service.start()) << run.service.errorString().toStdString();
    Hooks hooks(run);
    const QString outside = run.profile.path(QStringLiteral("outside"));
    const QByteArray secret = run.pictureBytes(QStringLiteral("Documents/pic.jpg"));
    ASSERT_TRUE(test::writeFile(outside + QStringLiteral("/IMG_1.JPG"), secret));
    const QByteArray picture = run.pictureBytes(QStringLiteral("Table/IMG_1.JPG"));
    ASSERT_TRUE(test::writeFile(run.source + QStringLiteral("/Table/IMG_1.JPG"), picture));
    run.trackContent(QStringLiteral("Table/IMG_1.JPG"), picture, test::InMirror, 1, false);
    run.trackEntry(QStringLiteral("Table"));
    // The swap happens while the pass runs, before the folder watcher is up: the timer finds the rest.
    run.writePreferences(
        { { QStringLiteral("prefAutoSynchronize"), true }, { QStringLiteral("prefSecondsBetweenScans"), 30.0 } });
    hooks.arm(QStringLiteral("picture-found"));
    ASSERT_TRUE(run.startProgram());

    ASSERT_TRUE(hooks.reached(QStringLiteral("picture-found"))) << run.programErrors().right(3000).toStdString();
    ASSERT_TRUE(QDir(run.source).rename(QStringLiteral("Table"), QStringLiteral("Table moved")));
    ASSERT_TRUE(QFile::link(outside, run.source + QStringLiteral("/Table")));
    hooks.release(QStringLiteral("picture-found"));

    ASSERT_TRUE(run.waitSettled(60s)) << run.inventory().toStdString() << run.programErrors().right(5000).toStdString();
    EXPECT_TRUE(run.stopProgram());
    run.verify();
    EXPECT_EQ(test::sha256OfFile(outside + QStringLiteral("/IMG_1.JPG")), test::sha256Of(secret));
    EXPECT_TRUE(run.programErrors().contains(
        QStringLiteral("Passed over a symbolic link (links are never followed): [%1/Table]").arg(run.source)));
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
