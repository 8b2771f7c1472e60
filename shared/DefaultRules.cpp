/*
 * Supplies two fixed lists of rule texts, each built inside its own function on the first call and
 * shared by reference with later callers. Neither function depends on the other, so they can be
 * called in any order.
 */
#include "shared/DefaultRules.h"

namespace tw {

const std::vector<std::string>& defaultAllowDomains() {
    // A function-local static is initialised once, even if several threads make the first call
    // together, and the returned reference stays valid until the program's statics are destroyed.
    static const std::vector<std::string> domains{
        // Public link shorteners: a shortened link must open before the target is judged.
        "bit.ly", "t.co", "tinyurl.com", "goo.gl", "ow.ly", "is.gd", "buff.ly", "rebrand.ly", "cutt.ly",
        // The app store's hosts.
        "apps.apple.com", "itunes.apple.com", "buy.itunes.apple.com", "mzstatic.com", "appstore.com"};
    return domains;
}

const std::vector<std::string>& defaultDenyApps() {
    // The header states both the order and the count of twenty, so a change to the entries must
    // keep that text in step.
    static const std::vector<std::string> apps{
        "absworkout.femalefitness.workoutforwomen.loseweight.tv",
        "app.cobo.launcher",
        "app.health.drink.water.reminder.tracker.proapp",
        "com.bj.zhetengjiuyouqian.goo",
        "com.rubbergames.rubberman3d",
        "com.xz.haiyouxiwang.goo",
        "com.yg.starcleaner",
        "easybrain.square.puzzle.sudoku",
        "english.novels.free.books.offline.novel",
        "imoblife.androidsensorbox",
        "imoblife.batterybooster",
        "merge.ball.mergeball.mergegoldball",
        "qrcodereader.qrscanner.barcodescanner",
        "sand.balls.sandballio.sandrollingballs",
        "sixpack.sixpackabs.absworkout.abexercises",
        "sixpack.sixpackabs.absworkout.abexercises.tv",
        "spaceminer.space.miner",
        "twozerogame.mergepuzzle.mergeballs",
        "whitenoise.sleepsound.relaxsound.babysleep",
        "word.connect.games.world.wordforest",
    };
    return apps;
}

} // namespace tw
