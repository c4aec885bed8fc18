// The project templates shipped in the repository's templates/ folder, bundled as text and handed to
// template_place, which writes them into a prototype folder of the new project.
import landingAbout from '../../templates/landing/ABOUT.md?raw';
import landingApp from '../../templates/landing/app.js?raw';
import landingData from '../../templates/landing/data.js?raw';
import landingIndex from '../../templates/landing/index.html?raw';
import landingStyle from '../../templates/landing/style.css?raw';
import todoAbout from '../../templates/todo/ABOUT.md?raw';
import todoApp from '../../templates/todo/app.js?raw';
import todoData from '../../templates/todo/data.js?raw';
import todoIndex from '../../templates/todo/index.html?raw';
import todoStyle from '../../templates/todo/style.css?raw';

export type TemplateKey = 'todo' | 'landing';

export const TEMPLATES: Record<TemplateKey, Array<[string, string]>> = {
  todo: [
    ['index.html', todoIndex],
    ['app.js', todoApp],
    ['style.css', todoStyle],
    ['data.js', todoData],
    ['ABOUT.md', todoAbout],
  ],
  landing: [
    ['index.html', landingIndex],
    ['app.js', landingApp],
    ['style.css', landingStyle],
    ['data.js', landingData],
    ['ABOUT.md', landingAbout],
  ],
};
