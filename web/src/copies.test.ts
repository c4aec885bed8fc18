import { describe, expect, it } from 'vitest';
import { nameForTemplate, templatePreviewOf } from './copies';

const link = (title: string) => templatePreviewOf({ title, template: { agents: [] } });

describe('the name of a project made from a template link', () => {
  it.each([
    ['nothing typed takes the link title', '', null, 'Shop team'],
    ["the first link's title follows a second link", 'First team', link('First team'), 'Shop team'],
    ['a name the owner typed stays', 'My own', link('First team'), 'My own'],
    ['only spaces count as nothing typed', '   ', link('First team'), 'Shop team'],
  ])('%s', (_why, typed, last, want) => {
    expect(nameForTemplate(typed, last, link('Shop team'))).toBe(want);
  });
});
