import { describe, expect, it } from 'vitest';
import { alreadyPresent, badgeLevel, buildNote, spotCategoryFor, spotFromCandidate, wikipediaMarkdown, type Candidate } from '../src/lib/finder';
import { renderMarkdown } from '../src/lib/markdown';

const candidate = (over: Partial<Candidate> = {}): Candidate => ({
  osm_type: 'way', osm_id: 42, name: 'Zeche Nord', category: 'mining', latitude: 51.5, longitude: 7.1,
  distance_km: 3.2, tags: { name: 'Zeche Nord', historic: 'mine' }, reason: 'Bergbauanlage',
  osm_link: 'https://www.openstreetmap.org/way/42', score: 1, from_cache: false, found_at: '', ...over,
});

describe('finder rules', () => {
  it('tells present candidates by distance and adoption', () => {
    const c = candidate();
    const spot = (dLat: number) => ({ codename: 'x', latitude: c.latitude + dLat, longitude: c.longitude });
    expect(alreadyPresent(c, [spot(0.0004)], new Set())).toBe(true);
    expect(alreadyPresent(c, [spot(0.0005)], new Set())).toBe(false);
    expect(alreadyPresent(c, [], new Set([42]))).toBe(true);
  });

  it('maps categories and badges', () => {
    expect([spotCategoryFor('mining'), spotCategoryFor('power'), spotCategoryFor('buildings'), spotCategoryFor('toString')])
      .toEqual(['Industrial', 'Other', 'Residential', 'Other']);
    expect([badgeLevel(12), badgeLevel(11), badgeLevel(8), badgeLevel(7)]).toEqual(['strong', 'neutral', 'neutral', 'faint']);
  });

  it('writes Wikipedia values as links only with a language code', () => {
    expect(wikipediaMarkdown('de:Zeche Zollverein')).toBe('[Zeche Zollverein](https://de.wikipedia.org/wiki/Zeche_Zollverein)');
    expect(wikipediaMarkdown('de:Köln:Dom')).toBe('[Köln](https://de.wikipedia.org/wiki/K%C3%B6ln)');
    expect(wikipediaMarkdown('Zeche Zollverein')).toBe('Zeche Zollverein');
    expect(wikipediaMarkdown('evil.example/x:Titel')).toBe('evil.example/x:Titel');
  });

  it('builds the note in its order', () => {
    const note = buildNote(candidate({
      score: 21,
      tags: { name: 'Zeche Nord', wikipedia: 'de:Zeche Zollverein', website: 'javascript:alert(1)', check_date: '2024-01-01', historic: 'mine', ruins: 'yes' },
    }));
    expect(note).toBe([
      '## Aus OpenStreetMap übernommen', '', '**Einordnung:** Bergbauanlage', '**Aussagekraft:** 21 von 40 Punkten',
      '**Position:** 51.500000, 7.100000', '', '[Objekt bei OpenStreetMap ansehen](https://www.openstreetmap.org/way/42)',
      '', '### Was OSM über das Objekt weiß', '- **Name laut OSM:** Zeche Nord', '- **Zuletzt geprüft:** 2024-01-01',
      '- **Webseite:** javascript:alert(1)', '- **Wikipedia:** [Zeche Zollverein](https://de.wikipedia.org/wiki/Zeche_Zollverein)',
      '', '### Weitere Merkmale', '`historic=mine` · `ruins=yes`',
      '', '### Vor der Fahrt prüfen', 'OSM-Daten stammen von Freiwilligen. Ein Eintrag kann Jahre alt sein —',
      'das Objekt kann abgerissen, gesichert oder wieder in Nutzung sein.',
      '', '*Immerhin: Dieser Eintrag wurde nachweislich überprüft (siehe oben).*',
    ].join('\n'));
    const html = renderMarkdown(note);
    expect(html).not.toContain('javascript:alert(1)"');
    expect(html).toContain('href="https://de.wikipedia.org/wiki/Zeche_Zollverein"');
  });

  it('leaves out the score line and empty sections', () => {
    const spot = spotFromCandidate(candidate({ score: 0, tags: null, category: 'military' }));
    expect(spot.notes_markdown).not.toContain('Aussagekraft');
    expect(spot.notes_markdown).not.toContain('###  Was OSM');
    expect(spot.notes_markdown).not.toContain('Weitere Merkmale');
    expect(spot).toMatchObject({ codename: 'Zeche Nord', real_name: 'Zeche Nord', category: 'Military', status: 'Unexplored',
      danger_level: 'Low', accessibility: 'Unknown', sub_status: 'Coordinates Only' });
  });
});
