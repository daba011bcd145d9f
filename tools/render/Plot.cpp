#include "Plot.h"

#include "Interrupt.h"

#include <juce_graphics/juce_graphics.h>

#include <cmath>
#include <sys/mman.h>

namespace render
{
namespace
{
    constexpr int width = 1400;
    constexpr int height = 760;
    constexpr float floorDb = -48.0f;   // bottom of the level panel
    constexpr float topDb = 6.0f;       // top of the level panel
    constexpr float grRangeDb = 12.0f;  // depth of the gain-reduction panel

    const juce::Colour background (0xff16181d), grid (0xff30343c), text (0xffc9ccd3);
    const juce::Colour inputColour (0xffb8bec9), outputColour (0xffe0a54a), ceilingColour (0xffe2534b);
    const juce::Colour loudnessColour (0xff6fc3df), grColour (0xffd8704a);

    float levelDb (float magnitude)
    {
        return magnitude > 1.0e-6f ? 20.0f * std::log10 (magnitude) : -120.0f;
    }

    /** An envelope from each column's peak level, filled down to the panel's floor or drawn as a line. */
    void drawEnvelope (juce::Graphics& g, const std::vector<float>& peaks, juce::Rectangle<float> area,
                       juce::Colour colour, bool filled)
    {
        juce::Path path;
        path.startNewSubPath (area.getX(), area.getBottom());
        const int columns = (int) area.getWidth();
        for (int x = 0; x < columns; ++x)
        {
            const float db = juce::jlimit (floorDb, topDb, levelDb (peaks[(size_t) x]));
            path.lineTo (area.getX() + (float) x, juce::jmap (db, floorDb, topDb, area.getBottom(), area.getY()));
        }
        g.setColour (colour);
        if (! filled)
        {
            // Drop the opening point on the floor so the line starts at the first column.
            juce::Path line;
            juce::PathFlatteningIterator it (path);
            bool first = true;
            while (it.next())
            {
                if (first)
                    line.startNewSubPath (it.x2, it.y2);
                else
                    line.lineTo (it.x2, it.y2);
                first = false;
            }
            g.strokePath (line, juce::PathStrokeType (1.2f));
            return;
        }
        path.lineTo (area.getRight(), area.getBottom());
        path.closeSubPath();
        g.fillPath (path);
    }

    void drawLevelGrid (juce::Graphics& g, juce::Rectangle<float> area)
    {
        g.setFont (13.0f);
        for (float db = floorDb; db <= topDb; db += 6.0f)
        {
            const float y = juce::jmap (db, floorDb, topDb, area.getBottom(), area.getY());
            g.setColour (grid);
            g.drawHorizontalLine ((int) y, area.getX(), area.getRight());
            g.setColour (text);
            g.drawText (juce::String ((int) db), juce::Rectangle<float> (area.getX() - 50.0f, y - 8.0f, 44.0f, 16.0f),
                        juce::Justification::centredRight);
        }
    }

    void drawTimeAxis (juce::Graphics& g, juce::Rectangle<float> area, double seconds)
    {
        const double steps[] = { 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1800, 3600 };
        double step = steps[0];
        for (const double s : steps)
            if (seconds / s <= 12.0)
            {
                step = s;
                break;
            }
        g.setFont (13.0f);
        for (double t = 0.0; t <= seconds; t += step)
        {
            const float x = area.getX() + (float) (t / seconds) * area.getWidth();
            g.setColour (grid);
            g.drawVerticalLine ((int) x, area.getY(), area.getBottom());
            g.setColour (text);
            g.drawText (juce::String (t, step < 1.0 ? 1 : 0) + " s",
                        juce::Rectangle<float> (x - 30.0f, area.getBottom() + 4.0f, 60.0f, 16.0f),
                        juce::Justification::centred);
        }
    }

    /** A series of values spread evenly over the panel's width as a line. A series of more than a
        few values per pixel column is drawn as each column's lowest and highest value: the same
        picture, with a path (and JUCE's edge table under it) that does not grow with the file. */
    void drawSeries (juce::Graphics& g, const std::vector<float>& values, double samplesPerValue, double totalSamples,
                     juce::Rectangle<float> area, float lo, float hi, juce::Colour colour, float thickness)
    {
        juce::Path path;
        bool started = false;
        auto point = [&] (float x, float v)
        {
            const float y = juce::jmap (juce::jlimit (lo, hi, v), lo, hi, area.getBottom(), area.getY());
            if (! started)
                path.startNewSubPath (x, y);
            else
                path.lineTo (x, y);
            started = true;
        };

        const int columns = (int) area.getWidth();
        const bool thin = values.size() > (size_t) columns * 4;
        int column = -1;
        float least = 0.0f, most = 0.0f;
        bool any = false;
        auto flush = [&]
        {
            if (any)
            {
                const float x = area.getX() + (float) column;
                point (x, least);
                point (x, most);
            }
            else if (column >= 0)
                started = false;   // nothing measured in this column: leave a gap
            any = false;
        };

        for (size_t k = 0; k < values.size(); ++k)
        {
            const double at = (k + 1) * samplesPerValue;
            if (at > totalSamples + samplesPerValue)
                break;
            const float v = values[k];
            const float x = area.getX() + (float) (std::min (at, totalSamples) / totalSamples) * area.getWidth();
            if (thin)
            {
                if (const int c = std::min (columns - 1, (int) (x - area.getX())); c != column)
                {
                    flush();
                    column = c;
                }
                if (v >= lo)
                {
                    least = any ? std::min (least, v) : v;
                    most = any ? std::max (most, v) : v;
                    any = true;
                }
                continue;
            }
            if (v < lo)
            {
                started = false;   // nothing measured yet: leave a gap
                continue;
            }
            point (x, v);
        }
        if (thin)
            flush();
        g.setColour (colour);
        g.strokePath (path, juce::PathStrokeType (thickness));
    }

    void legend (juce::Graphics& g, float x, float y, juce::Colour colour, const juce::String& label)
    {
        g.setColour (colour);
        g.fillRect (x, y + 4.0f, 14.0f, 8.0f);
        g.setColour (text);
        g.drawText (label, juce::Rectangle<float> (x + 20.0f, y, 220.0f, 16.0f), juce::Justification::centredLeft);
    }
}

int plotColumns()
{
    return width - 100;
}

PeakColumns::PeakColumns (int64_t n, int columns) : peaks ((size_t) columns, 0.0f), length (n), columnEnd (n / columns)
{
}

void PeakColumns::add (const float* const* data, int channels, int n)
{
    const int columns = (int) peaks.size();
    for (int i = 0; i < n;)
    {
        // Column x holds samples length * x / columns up to length * (x + 1) / columns.
        while (at >= columnEnd && column < columns - 1)
            columnEnd = length * (++column + 1) / columns;
        const int m = (int) std::min<int64_t> (n - i, std::max<int64_t> (1, columnEnd - at));
        for (int c = 0; c < channels; ++c)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (data[c] + i, m);
            peaks[(size_t) column] = std::max ({ peaks[(size_t) column], range.getEnd(), -range.getStart() });
        }
        i += m;
        at += m;
    }
}

bool writePlot (const std::string& fileName, const PlotData& d, std::string& error)
{
    const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile (fileName);
    if (! file.hasFileExtension ("png"))
    {
        error = fileName + ": the plot must end in .png";
        return false;
    }

    // JUCE's drawing does not report running out of memory (its edge tables write through a null
    // pointer), so room for it is asked for first and given back.
    constexpr size_t drawingRoom = (size_t) 160 << 20;   // a dense series at full width needs about 100 MB
    void* room = mmap (nullptr, drawingRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED)
    {
        error = fileName + ": out of memory for the plot";
        return false;
    }
    munmap (room, drawingRoom);

    juce::Image image (juce::Image::RGB, width, height, true);
    if (juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly); pixels.data == nullptr)
    {
        error = fileName + ": out of memory for the plot";
        return false;
    }
    {
        juce::Graphics g (image);
        g.fillAll (background);

        const auto levels = juce::Rectangle<float> (70.0f, 50.0f, (float) width - 100.0f, 430.0f);
        const auto reduction = juce::Rectangle<float> (70.0f, 540.0f, (float) width - 100.0f, 170.0f);
        const double n = (double) d.length;
        const double seconds = n / d.rate;

        g.setColour (text);
        g.setFont (17.0f);
        g.drawText (d.title, juce::Rectangle<float> (70.0f, 12.0f, (float) width - 140.0f, 24.0f),
                    juce::Justification::centredLeft);

        drawLevelGrid (g, levels);
        drawTimeAxis (g, levels, seconds);
        drawEnvelope (g, *d.output, levels, outputColour.withAlpha (0.8f), true);
        drawEnvelope (g, *d.input, levels, inputColour, false);
        drawSeries (g, *d.shortTerm, d.step, n, levels, floorDb, topDb, loudnessColour, 2.0f);

        const float cy = juce::jmap ((float) d.ceilingDb, floorDb, topDb, levels.getBottom(), levels.getY());
        g.setColour (ceilingColour);
        const float dashes[] = { 8.0f, 5.0f };
        g.drawDashedLine (juce::Line<float> (levels.getX(), cy, levels.getRight(), cy), dashes, 2, 1.5f);

        g.setFont (13.0f);
        const float lx = levels.getRight() - 250.0f;
        g.setColour (background.withAlpha (0.85f));
        g.fillRect (lx - 8.0f, levels.getBottom() - 84.0f, 256.0f, 80.0f);
        legend (g, lx, levels.getBottom() - 78.0f, inputColour, "input peak (dBFS)");
        legend (g, lx, levels.getBottom() - 60.0f, outputColour, "output peak (dBFS)");
        legend (g, lx, levels.getBottom() - 42.0f, loudnessColour, "output short-term loudness (LUFS)");
        legend (g, lx, levels.getBottom() - 24.0f, ceilingColour, "ceiling " + juce::String (d.ceilingDb, 1) + " dBTP");

        // Gain reduction hangs down from 0 dB.
        g.setColour (text);
        g.drawText ("gain reduction (dB)", juce::Rectangle<float> (70.0f, 514.0f, 300.0f, 18.0f),
                    juce::Justification::centredLeft);
        for (float db = 0.0f; db <= grRangeDb; db += 3.0f)
        {
            const float y = juce::jmap (db, 0.0f, grRangeDb, reduction.getY(), reduction.getBottom());
            g.setColour (grid);
            g.drawHorizontalLine ((int) y, reduction.getX(), reduction.getRight());
            g.setColour (text);
            g.drawText (juce::String ((int) -db), juce::Rectangle<float> (reduction.getX() - 50.0f, y - 8.0f, 44.0f, 16.0f),
                        juce::Justification::centredRight);
        }
        drawTimeAxis (g, reduction, seconds);

        std::vector<float> negated;
        negated.reserve (d.grDb->size());
        for (const float v : *d.grDb)
            negated.push_back (std::max (-v, -grRangeDb));   // deeper reductions sit on the panel's floor
        drawSeries (g, negated, d.block, n, reduction, -grRangeDb, 0.0f, grColour, 1.5f);
    }

    juce::TemporaryFile temp (file, juce::TemporaryFile::useHiddenFile);
    const UnfinishedFile mark (temp.getFile());
    {
        juce::FileOutputStream stream (temp.getFile());
        if (stream.failedToOpen() || ! juce::PNGImageFormat().writeImageToStream (image, stream))
        {
            error = fileName + ": cannot write the plot";
            return false;
        }
        stream.flush();
        if (stream.getStatus().failed())
        {
            error = fileName + ": cannot write the plot (" + stream.getStatus().getErrorMessage().toStdString() + ")";
            return false;
        }
    }
    if (! temp.overwriteTargetFileWithTemporary())
    {
        error = fileName + ": cannot write the plot";
        return false;
    }
    return true;
}

} // namespace render
