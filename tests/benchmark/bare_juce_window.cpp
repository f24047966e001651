// bare_juce_window PICTURE X Y WIDTH HEIGHT: the bare counterpart of the agent in the benchmarks, a JUCE
// application with one borderless top-level window at those bounds that draws the picture at its natural
// size, centred on the bottom edge, and nothing else. It loads the shared libraries that the agent's
// program requires (its build links them) without using more than JUCE. It ends when the system asks it
// to quit (SIGINT).
#include <juce_gui_basics/juce_gui_basics.h>

namespace {

class PictureWindow : public juce::Component {
 public:
  PictureWindow(juce::Image picture, juce::Rectangle<int> bounds) : m_picture(std::move(picture)) {
    setBounds(bounds);
    addToDesktop(0);
    setAlwaysOnTop(true);
    setVisible(true);
  }

  void paint(juce::Graphics& g) override {
    g.drawImage(m_picture, getLocalBounds().toFloat(),
                juce::RectanglePlacement::xMid | juce::RectanglePlacement::yBottom |
                    juce::RectanglePlacement::doNotResize);
  }

 private:
  juce::Image m_picture;
};

class BareJuceWindowApplication : public juce::JUCEApplication {
 public:
  const juce::String getApplicationName() override { return "bare_juce_window"; }
  const juce::String getApplicationVersion() override { return "1"; }
  bool moreThanOneInstanceAllowed() override { return true; }

  void initialise(const juce::String&) override {
    const auto words = getCommandLineParameterArray();
    const juce::Image picture =
        words.size() == 5 ? juce::ImageFileFormat::loadFrom(juce::File(words[0])) : juce::Image();
    if (!picture.isValid()) {
      std::fprintf(stderr, "usage: bare_juce_window PICTURE X Y WIDTH HEIGHT (a readable picture)\n");
      setApplicationReturnValue(2);
      quit();
      return;
    }
    m_window = std::make_unique<PictureWindow>(
        picture, juce::Rectangle<int>(words[1].getIntValue(), words[2].getIntValue(), words[3].getIntValue(),
                                      words[4].getIntValue()));
  }

  void shutdown() override { m_window.reset(); }

 private:
  std::unique_ptr<PictureWindow> m_window;
};

}  // namespace

START_JUCE_APPLICATION(BareJuceWindowApplication)
